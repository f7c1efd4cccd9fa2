#pragma once
// ICU's character data and case maps, loaded on first use
// (core/base/lazy_library.hpp): most commands never meet text beyond ASCII.

#include <string>
#include <string_view>

#include <unicode/uchar.h>  // UCharCategory and UProperty; nothing here links ICU

namespace qf {

// u_charType of the code point.
UCharCategory unicode_char_type(char32_t cp);
// u_hasBinaryProperty of the code point.
bool unicode_has_binary_property(char32_t cp, UProperty which);

// Full case mapping under the root locale. The text must be valid UTF-8.
std::string unicode_case_upper(std::string_view utf8);
std::string unicode_case_lower(std::string_view utf8);

}  // namespace qf
