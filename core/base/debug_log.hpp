#pragma once
// Debug lines for finding where time goes (a sync round's steps, how many,
// how long, retries and time-outs), off unless asked for: QUILLFERN_DEBUG
// names the topics ("sync", several separated by commas, or "all"), or
// `quillfern -v daemon` turns them all on. One line per write to standard
// error, stamped with the UTC wall clock to the millisecond. Never keys,
// PINs, control ids, clip ids or clip contents: counts, sizes, durations,
// outcomes.

#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qf {

// Whether lines of `topic` are written (QUILLFERN_DEBUG is read once).
bool debug_log_enabled(std::string_view topic);
// Turns every topic on for the rest of the process.
void enable_debug_log();
// Writes "<time> quillfern[<pid>] <topic>: <line>" as one write.
void write_debug_line(std::string_view topic, std::string_view line);

template <typename... Args>
void debug_log(std::string_view topic, fmt::format_string<Args...> f, Args&&... args) {
  if (!debug_log_enabled(topic)) return;
  write_debug_line(topic, fmt::format(f, std::forward<Args>(args)...));
}

// Milliseconds since it was made (or last restarted), for a step's duration.
class StepClock {
 public:
  StepClock() : start_(std::chrono::steady_clock::now()) {}
  long long ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  // The time since the last lap (or the start), and a new lap from now.
  long long lap() {
    auto now = std::chrono::steady_clock::now();
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    start_ = now;
    return d;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qf
