#pragma once
// The readable words of an HTML or RTF payload on one line. Deliberately
// naive and forgiving: any input gives a text, possibly empty.

#include <string>
#include <string_view>

namespace qf::vault {

std::string html_to_text(std::string_view mime_type, std::string_view payload);

}  // namespace qf::vault
