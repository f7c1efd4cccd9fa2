#pragma once
// The in-band markers a clip's MIME list carries after its main type
// ("x-qf-plain-b64:", "x-qf-dims:", "x-qf-files:", "x-qf-source:",
// "x-qf-file:") and the strict standard base64 they use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::vault {

inline constexpr std::string_view kPlainB64Marker = "x-qf-plain-b64:";
inline constexpr std::string_view kDimsMarker = "x-qf-dims:";
inline constexpr std::string_view kFilesMarker = "x-qf-files:";
inline constexpr std::string_view kSourceMarker = "x-qf-source:";
inline constexpr std::string_view kFileMarker = "x-qf-file:";
inline constexpr std::string_view kFilesMime = "application/x-quillfern-files";

// The trimmed value of the first entry after the main type that begins with
// `prefix` and whose value is not blank.
std::optional<std::string> marker_value(const std::vector<std::string>& mime_types, std::string_view prefix);

// RFC 4648 alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Canonical padding required; nothing for anything else.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n);
// Every carriage return and line feed becomes one space.
std::string flatten_line_breaks(std::string_view text);

}  // namespace qf::vault
