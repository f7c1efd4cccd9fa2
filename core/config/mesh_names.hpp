#pragma once
// Mesh names become parts of file names (peers-<name>.json, vault-<name>.key,
// index-<name>.json) and arrive from peers and URIs as well as from users.

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qf {

// Trimmed of Unicode white space, then fully lower-cased (ICU).
std::string normalize_mesh_name(std::string_view name);

// The one check that a mesh name is a single safe path component: not blank,
// not "." or "..", no "/", "\", NUL or control character. Fails with
// "Invalid mesh name '<name>'". Takes the name as it will be used (callers
// normalise first where they normalise at all).
Status validate_mesh_name_component(std::string_view name);

// Matching of a given name against a stored one: ASCII case ignored only.
bool mesh_names_match(std::string_view a, std::string_view b);

}  // namespace qf
