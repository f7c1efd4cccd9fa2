#pragma once
// The version comparison lives in core/base; the self-update code keeps
// calling it by its names here.

#include "core/base/version_compare.hpp"

namespace qf::update {

using qf::compare_versions;
using qf::version_numbers;

}  // namespace qf::update
