#pragma once
// A library the tests call through stubs (cmake/lazy_library.cmake): its
// functions take arguments in every register a call may use, and on the
// stack, and return a value through memory.

#include <string>

namespace lazyprobe {

struct Mixed {
  std::string text;
  double sum = 0;
};

// Eight integers (the last two on the stack) and nine doubles (the last one on
// the stack), the result through a hidden pointer.
Mixed mix(int a, long b, short c, char d, unsigned e, long long f, int g, int h, double x0, double x1,
          double x2, double x3, double x4, double x5, double x6, double x7, double x8);

// printf-like: the caller says in al how many vector registers it used.
std::string format(const char* pattern, ...);

class Counter {
 public:
  int add(int n);
  int value() const;

 private:
  int value_ = 0;
};

}  // namespace lazyprobe
