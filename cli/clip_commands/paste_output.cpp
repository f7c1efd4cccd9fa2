/*
 * Shapes a clip's bytes for output in two separate steps. The first picks the form: a rich clip
 * wanted as plain text comes from a plain copy carried in the type list if that decodes, else from
 * the payload itself. The second repairs UTF-8, converts line endings, then closes the text with
 * one.
 */
#include "cli/clip_commands/paste_output.hpp"

#include <optional>

#include "core/base/text.hpp"
#include "core/clip_format/format.hpp"
#include "core/vault/html_text.hpp"
#include "core/vault/markers.hpp"

namespace qf {

namespace {

std::optional<std::string> decode_base64_utf8(std::string_view b64) {
  auto out = vault::base64_decode_strict(b64);
  if (!out || !is_valid_utf8(*out)) return std::nullopt;
  return out;
}

bool is_rich_type(std::string_view mime) {
  return eq_ignore_ascii_case(mime, "text/html") || eq_ignore_ascii_case(mime, "text/rtf") ||
         eq_ignore_ascii_case(mime, "application/rtf");
}

// Output is not scanned again, so turning \n into \r\n ends. `from` must not be empty, or i would
// never advance.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, from.size(), from) == 0) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

ClipOutput select_clip_output_text(const std::vector<std::string>& mime_types, std::string_view payload, bool plain,
                                   bool rich, bool strip_in_terminals, bool terminal) {
  if (mime_types.empty()) return {{}, "text/plain", payload};
  const std::string& primary = mime_types.front();
  // `rich` overrides only the strip setting: with `plain` also set, the result is plain.
  bool to_plain = is_rich_type(primary) && (plain || (strip_in_terminals && terminal && !rich));
  if (!to_plain) return {{}, primary, payload};
  // A marker that fails to decode is no error; the payload is converted instead.
  if (auto b64 = find_payload_marker_value(mime_types, "x-qf-plain-b64:")) {
    if (auto text = decode_base64_utf8(*b64)) return {std::move(*text), "text/plain", std::nullopt};
  }
  if (primary == "text/html" || primary == "text/rtf" || primary == "application/rtf") {
    return {vault::html_to_text(primary, payload), "text/plain", std::nullopt};
  }
  return {utf8_lossy(payload), "text/plain", std::nullopt};
}

std::string format_pasted_text(std::string_view bytes, const LineEndingOptions& opt) {
  std::string text = utf8_lossy(bytes);
  if (opt.normalize || opt.lf || opt.crlf) {
    // Pairs go first: replacing lone \r earlier would turn a\r\nb into a\n\nb.
    text = replace_all(text, "\r\n", "\n");
    text = replace_all(text, "\r", "\n");
    if (!(opt.normalize || opt.lf)) text = replace_all(text, "\n", "\r\n");
  }
  if (!opt.no_newline && (text.empty() || (text.back() != '\r' && text.back() != '\n'))) {
    text += opt.lf ? "\n" : (opt.crlf ? "\r\n" : "\n");
  }
  return text;
}

}  // namespace qf
