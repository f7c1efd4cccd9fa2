// Asio's OpenSSL set-up object calls CONF_modules_unload(1) when the process
// exits, in every process that links asio::ssl. libcrypto is loaded on first
// use (CMakeLists.txt): a stub would load it just to unload it. This stands
// in for the function and forwards only when the library is already there.
#include <dlfcn.h>

extern "C" __attribute__((visibility("hidden"))) void CONF_modules_unload(int all) {
  void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return;
  if (auto* unload = reinterpret_cast<void (*)(int)>(::dlsym(library, "CONF_modules_unload"))) unload(all);
  ::dlclose(library);
}
