/*
 * Decides per topic whether debug output is on, from a process-wide switch or the environment, and
 * writes timestamped lines to standard error. write_debug_line does not check the topic, so
 * callers ask debug_log_enabled first.
 */
#include "core/base/debug_log.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/base/env.hpp"
#include "core/base/fs.hpp"

namespace qf {

namespace {

std::atomic<bool> g_all{false};

// The topics QUILLFERN_DEBUG names, read once: ",sync,rpc," (empty for none).
const std::string& env_topics() {
  // Initialised once, even with several threads; later changes to the variable have no effect.
  static const std::string topics = [] {
    std::string out;
    auto v = env_raw("QUILLFERN_DEBUG");
    if (!v || v->empty()) return out;
    // Bounded: a topic list is a few words.
    std::string_view s = std::string_view(*v).substr(0, 256);
    out = ",";
    // Spaces and semicolons become commas, so "sync;rpc" is stored as ",sync,rpc,".
    for (char c : s) out += (c == ' ' || c == ';') ? ',' : c;
    out += ",";
    return out;
  }();
  return topics;
}

}  // namespace

bool debug_log_enabled(std::string_view topic) {
  if (g_all.load(std::memory_order_relaxed)) return true;
  const std::string& t = env_topics();
  if (t.empty()) return false;
  if (t.find(",all,") != std::string::npos || t.find(",1,") != std::string::npos) return true;
  // The commas on both sides force a whole-word match: "rpc" is not found in ",rpcx,".
  std::string needle = ",";
  needle += topic;
  needle += ",";
  return t.find(needle) != std::string::npos;
}

void enable_debug_log() { g_all.store(true, std::memory_order_relaxed); }

void write_debug_line(std::string_view topic, std::string_view line) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::gmtime_r(&ts.tv_sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z quillfern[{}] {}: {}\n", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000,
                                ::getpid(), topic, line);
  (void)write_all_fd(STDERR_FILENO, out);
}

}  // namespace qf
