#include <cstdio>

#include "core/base/version.hpp"

int main() {
  std::printf("quillfern %s\n", qf::kVersion);
  return 0;
}
