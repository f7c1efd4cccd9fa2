#include "core/base/lazy_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qf {
namespace {

[[noreturn]] void cannot_load(const char* what, const char* why) {
  // Plain writes: this may run from a stub with half the program's state
  // unknown, and must not allocate or throw.
  auto put = [](const char* s) { (void)!::write(STDERR_FILENO, s, std::strlen(s)); };
  put("quillfern: cannot load ");
  put(what);
  put(": ");
  put(why ? why : "unknown error");
  put("\n");
  std::_Exit(127);
}

}  // namespace

void* load_library_or_exit(const char* soname) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) cannot_load(soname, ::dlerror());
  return lib;
}

void* library_symbol_or_exit(void* library, const char* name) {
  void* f = ::dlsym(library, name);
  if (!f) cannot_load(name, ::dlerror());
  return f;
}

namespace {

// Two threads may load at once: both get the same handle and store the same
// address, so no lock is needed, only whole-word stores.
void* loaded_handle(const LazyLibrary& library) {
  std::atomic_ref<void*> handle(*library.handle);
  void* lib = handle.load(std::memory_order_acquire);
  if (!lib) {
    lib = load_library_or_exit(library.soname);
    handle.store(lib, std::memory_order_release);
  }
  return lib;
}

}  // namespace

void load_lazy_library(const LazyLibrary& library) { (void)loaded_handle(library); }

}  // namespace qf

extern "C" void* qf_lazy_library_bind(const qf::LazyLibrary* library, uint32_t index) {
  void* lib = qf::loaded_handle(*library);
  void* f = qf::library_symbol_or_exit(lib, library->names + library->offsets[index]);
  std::atomic_ref<void*>(library->slots[index]).store(f, std::memory_order_release);
  return f;
}
