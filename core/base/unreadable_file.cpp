/*
 * Builds one warning line from an error's chain of causes and prints it unless this process has
 * already printed the same line.
 */
#include "core/base/unreadable_file.hpp"

#include <unistd.h>

#include <mutex>
#include <set>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"

namespace qf {

std::string unreadable_file_line(const Error& error, std::string_view consequence) {
  std::string text;
  for (const auto& part : error.chain()) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  std::string line = "⚠️  ";
  line += sanitize_for_terminal(text);
  line += "; ";
  line += consequence;
  line += ".\n";
  return line;
}

void warn_unreadable_file(const Error& error, std::string_view consequence) {
  static std::mutex mu;
  static auto* said = new std::set<std::string>;  // never destroyed: daemon threads may still call
  std::string line = unreadable_file_line(error, consequence);
  {
    std::lock_guard lock(mu);
    // The whole line is the key, so the same error with another consequence is printed too. The
    // lock covers only the set, so a slow write holds up no other caller.
    if (!said->insert(line).second) return;
  }
  (void)write_all_fd(STDERR_FILENO, line);
}

}  // namespace qf
