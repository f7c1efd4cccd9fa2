#pragma once
// Mesh names become parts of file names (peers-<name>.json, vault-<name>.key,
// index-<name>.json) and arrive from peers and URIs as well as from users.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace qf {

// Trimmed of Unicode white space, then fully lower-cased (ICU).
std::string normalize_mesh_name(std::string_view name);

// The one check that a mesh name is a single safe path component: not blank,
// not "." or "..", no "/", "\", NUL or control character. Fails with
// "Invalid mesh name '<name>'". Takes the name as it will be used (callers
// normalise first where they normalise at all).
Status validate_mesh_name_component(std::string_view name);

// The one name every file of a mesh carries (peers-<name>.json, and in vault/
// index-<name>.json, vault-<name>.key, vault-<name>.keyring): the name as
// normalize_mesh_name makes it, "default" for a blank one, refused when it is
// not one safe path component. "Work", " work " and "WORK" share one set of
// files, the set that `pair` and meshes.json name.
Result<std::string> mesh_file_name(std::string_view mesh);

// Names X of files `prefix`X`suffix` in `dir` that belong to the mesh whose
// file name is `file_name` without being spelled that way ("peers-Work.json"
// beside "peers-work.json"): files an earlier build left under the name as
// typed. Sorted; unsafe names are never listed.
std::vector<std::string> mesh_name_spellings_in(const std::filesystem::path& dir, std::string_view prefix,
                                                std::string_view suffix, std::string_view file_name);

// The journal beside a mesh's index ("index-<name>\journal.json"), holding
// the newest clips of a large vault until they are folded into the index.
// The backslash keeps it from ever being the file of a mesh (no mesh name
// holds one), while the name still reads as an index to a blob sweep, so
// that builds which know nothing of journals keep the blobs it names.
std::string index_journal_file_name(std::string_view file_name);

// Matching of a given name against a stored one: ASCII case ignored only.
bool mesh_names_match(std::string_view a, std::string_view b);

}  // namespace qf
