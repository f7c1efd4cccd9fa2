/*
 * Looks up prefixed values in a MIME list and converts base64 and UTF-8 text; the functions share
 * no state and don't call one another.
 */
#include "core/vault/markers.hpp"

#include <sodium.h>

#include "core/base/text.hpp"

namespace qf::vault {

std::optional<std::string> marker_value(const std::vector<std::string>& mime_types, std::string_view prefix) {
  for (size_t i = 1; i < mime_types.size(); ++i) {
    std::string_view e = mime_types[i];
    if (e.substr(0, prefix.size()) != prefix) continue;
    std::string_view v = trim(e.substr(prefix.size()));
    // A blank value doesn't end the search: a later entry with the same prefix can still supply
    // one.
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Three bytes per four characters, plus room for a partial group: 8 characters get 9 bytes, and
  // the real length is set after decoding.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character without failing, so the end must
  // be compared too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Returns a view into `text`, cut between characters: one character of "éa" is two bytes.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    char32_t cp;
    size_t len;
    decode_utf8(text, i, cp, len);
    i += len;
    ++count;
  }
  return text.substr(0, i);
}

// The length is kept, so CRLF becomes two spaces.
std::string flatten_line_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace qf::vault
