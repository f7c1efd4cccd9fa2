/*
 * Builds each result so that a caller can tell from the text or the sum alone whether every
 * argument arrived in its own place.
 */
#include "lazy_probe.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace lazyprobe {

Mixed mix(int a, long b, short c, char d, unsigned e, long long f, int g, int h, double x0, double x1,
          double x2, double x3, double x4, double x5, double x6, double x7, double x8) {
  Mixed m;
  m.text = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," + std::string(1, d) +
           "," + std::to_string(e) + "," + std::to_string(f) + "," + std::to_string(g) + "," + std::to_string(h);
  // The weights all differ, so two unequal doubles that changed places would change the sum.
  m.sum = x0 + 2 * x1 + 3 * x2 + 4 * x3 + 5 * x4 + 6 * x5 + 7 * x6 + 8 * x7 + 9 * x8;
  return m;
}

std::string format(const char* pattern, ...) {
  char buf[256];
  va_list args;
  va_start(args, pattern);
  // At most 255 characters are kept; longer output is cut.
  std::vsnprintf(buf, sizeof buf, pattern, args);
  va_end(args);
  return buf;
}

int Counter::add(int n) { return value_ += n; }
int Counter::value() const { return value_; }

}  // namespace lazyprobe
