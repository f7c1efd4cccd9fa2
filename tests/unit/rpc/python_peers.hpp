#pragma once
// Peers that nobody here wrote, run as child processes: Debian's python3
// with grpcio, protobuf and our hand-built HTTP/2 scripts in peers/.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qf::rpc::testing {

inline const std::string kPeers = std::string(QF_SOURCE_DIR) + "/tests/unit/rpc/peers/";

// A fresh directory under /tmp, removed when the process ends.
inline std::string temp_dir() {
  struct Cleanup {
    std::vector<std::string> dirs;
    ~Cleanup() {
      for (const auto& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    }
  };
  static Cleanup cleanup;
  char tmpl[] = "/tmp/qf-rpc-XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) return "/tmp";
  cleanup.dirs.emplace_back(d);
  return d;
}

struct Output {
  int status = -1;
  std::string out;
};

// Runs a shell command line built from fixed test text only.
inline Output run(const std::string& cmd) {
  Output o;
  FILE* f = popen(("timeout 120 " + cmd + " 2>&1").c_str(), "r");
  if (!f) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.out.append(buf, n);
  const int st = pclose(f);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// protoc's Python code for our .proto, once per process.
inline const std::string& generated() {
  static const std::string dir = [] {
    std::string d = temp_dir();
    const Output o = run("protoc -I " + std::string(QF_SOURCE_DIR) + "/proto --python_out=" + d +
                         " quillfern/v1/clipboard_mesh.proto");
    EXPECT_EQ(o.status, 0) << o.out;
    return d;
  }();
  return dir;
}

// A child process with its standard input and output on pipes. Closing its
// input is the sign to finish; empty arguments are left out.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::erase(argv, std::string());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_line(const std::string& line) {
    const std::string l = line + "\n";
    if (stdin_ >= 0) (void)!write(stdin_, l.data(), l.size());
  }
  // One line of its output, without the line break; empty at its end.
  std::string read_line() {
    std::string line;
    char c;
    while (stdout_ >= 0 && read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Closes its input, then gives the rest of its output once it has ended.
  std::string finish() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    std::string rest;
    char buf[4096];
    ssize_t n;
    while (stdout_ >= 0 && (n = read(stdout_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return rest;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace qf::rpc::testing
