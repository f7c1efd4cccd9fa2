#pragma once
// Our own links as a desktop or a browser hands them over: "quillfern://"
// pairing and mesh links, and the pairing page's URL. Schemes and parameter
// names are matched without regard to case (a browser or a user may spell
// "QuillFern://Pair?PIN=…"); values are kept as they are.

#include <optional>
#include <string_view>

namespace qf {

// Whether the text (already trimmed) begins with "quillfern://" in any case.
bool is_quillfern_link(std::string_view text);

// The value of parameter `name` ("pin", "mesh", "addr"): the text after
// "name=" up to the next "&", where the name begins the text or follows "?"
// or "&". Nothing when the text has no such parameter.
std::optional<std::string_view> link_parameter(std::string_view text, std::string_view name);

// A link that asks for pairing: "quillfern://pair…", or any text with a
// "pin" parameter.
bool is_pairing_link(std::string_view text);

}  // namespace qf
