#pragma once
// Shared libraries loaded when first needed rather than at start. A short
// command (paste, copy, status) pays for every library it is linked to before
// main runs, used or not: ICU and sdbus-c++ (with libsystemd and the six
// libraries that brings) were a third of a paste's time, and they, libnghttp2
// and libqrcodegencpp are needed only by a few paths.

#include <cstdint>

namespace qf {

// dlopen and dlsym for a library the program cannot run without: a failure
// ends the process with status 127 and the loader's message, as the dynamic
// loader does at start for a library that is linked.
void* load_library_or_exit(const char* soname);
void* library_symbol_or_exit(void* library, const char* name);

// The table cmake/lazy_stubs.cmake generates for a library whose functions are
// called through stubs (cmake/lazy_library.cmake): `names` holds every
// function's name, NUL-terminated, at `offsets[i]`; `slots[i]` is the
// function's address once bound.
struct LazyLibrary {
  const char* soname;
  const char* names;
  const uint32_t* offsets;
  void** slots;
  void** handle;
};

// Loads the library now, if no stub has yet: the stubs then only bind their
// function. For a caller whose first call must not pay for the loading (it
// runs under a deadline of its own).
void load_lazy_library(const LazyLibrary& library);

}  // namespace qf

// Called by a stub the first time it runs: loads the library if needed and
// binds the stub's slot. Returns the function's address.
extern "C" void* qf_lazy_library_bind(const qf::LazyLibrary* library, uint32_t index);
