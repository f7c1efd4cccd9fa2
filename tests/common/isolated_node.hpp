#pragma once
// One private node per test: a fresh temporary directory holding HOME, the
// configuration directory, the runtime directory and the IPC socket, set in
// the environment that the code under test reads. Removing the directory is
// the caller's (TearDown).

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qf::testing_support {

// `prefix` names the test in the temporary directory's name; returns the
// directory, or an empty path when it could not be made.
inline std::filesystem::path isolate_node_environment(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  std::filesystem::path root = tmpl;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("QUILLFERN_CONFIG_DIR", (root / "config").c_str(), 1);
  ::setenv("QUILLFERN_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("QUILLFERN_IPC_SOCKET", (root / "run" / "daemon.sock").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("QUILLFERN_SOCKET_PATH");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  return root;
}

}  // namespace qf::testing_support
