#pragma once
// New files and folders beside ones that exist: "name", then "name (1)",
// "name (2)", ... until a name is free. Nothing existing is replaced.

#include <functional>
#include <string>

#include "core/base/error.hpp"

namespace qf {

// What a new entry is called on try n: the name itself for 0, else
// "stem (n).ext". The extension starts at the last dot unless that dot opens
// the name (".bashrc (1)"); folders pass `split_extension` false ("a.d (1)").
std::string numbered_name(const std::string& name, unsigned n, bool split_extension = true);

// Calls `create` with numbered names until it returns 0 and gives the name
// that was made. `create` returns 0 or an errno: EEXIST tries the next name,
// any other ends with that error. Gives up with EEXIST after 10000 names.
Result<std::string> create_under_free_name(const std::string& name, bool split_extension,
                                           const std::function<int(const std::string&)>& create);

}  // namespace qf
