#pragma once

namespace qf {
inline constexpr const char* kVersion = QF_VERSION;
}
