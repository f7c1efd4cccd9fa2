/*
 * Builds the strings a transfer shows on a terminal, and the manifest text that lists received
 * files. The progress and pause lines both use transfer_percent, so they agree on a figure.
 * Nothing is printed here: callers get finished strings with their carriage returns and newlines
 * already placed.
 */
#include "cli/file_receiver/transfer_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text.hpp"
#include "core/clip_format/format.hpp"

namespace qf::file_receiver {

namespace {

// Tabs and line breaks separate fields and records in the manifest, so one inside a name would
// shift every field after it.
std::string one_line(std::string_view s) {
  std::string out(s);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
  return out;
}

}  // namespace

double transfer_percent(uint64_t already, uint64_t total) {
  // Avoids dividing by zero.
  if (total == 0) return 100.0;
  return std::min(100.0, static_cast<double>(already) * 100.0 / static_cast<double>(total));
}

std::string progress_line(bool resumed, std::string_view file_name, size_t number, size_t count, uint64_t already,
                          uint64_t total, uint64_t speed) {
  // A lone file gets no "(1/1)".
  std::string numbering = count > 1 ? fmt::format(" ({}/{})", number, count) : std::string();
  // The name comes from a peer: shown, never obeyed by the terminal.
  return fmt::format("\r[QuillFern]{} Downloading {}{}: {:5.1f}% ({} / {}) @ {}/s   ", resumed ? " [Resumed]" : "",
                     sanitize_for_terminal(file_name), numbering, transfer_percent(already, total), format_byte_size(already),
                     format_byte_size(total), format_byte_size(speed));
}

std::string pause_line(uint64_t already, uint64_t total) {
  return fmt::format("\n[QuillFern] Transfer paused at {:.1f}% ({} / {}) — re-run paste to resume.\n",
                     transfer_percent(already, total), format_byte_size(already), format_byte_size(total));
}

std::string complete_line(uint64_t total, size_t files) {
  // The carriage return rewrites the progress line in place, and the 32 spaces blot out its longer
  // tail.
  return fmt::format("\r[QuillFern] Transfer complete: {} ({} file{}){}\n", format_byte_size(total), files,
                     files == 1 ? "" : "s", std::string(32, ' '));
}

std::string result_manifest(uint64_t total, const std::vector<ReceivedFile>& files) {
  // The total is written as given, not summed from the files.
  std::string out = fmt::format("QFMETA1\n{}\n", total);
  for (const auto& f : files) out += fmt::format("{}\t{}\t{}\n", f.size, one_line(f.name), one_line(f.path));
  return out;
}

}  // namespace qf::file_receiver
