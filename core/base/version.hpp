#pragma once

#include <string_view>

namespace qf {

// This build's version: every place that names it derives it from here.
inline constexpr std::string_view kVersion = QF_VERSION;
// The version banner's first line, one literal so that the executable holds
// these bytes: peers and updates read a file's version from them without
// running it.
inline constexpr std::string_view kVersionBanner = "QuillFern v" QF_VERSION;

}  // namespace qf
