/*
 * Turns OS error codes into values, walks cause chains and lays out the final report. The "not in
 * this build" maker and its test agree through one shared constant.
 */
#include "core/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qf {

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which need not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, err));
  e.os_code = err;
  return e;
}

// Call this right after the failing call, because anything in between may overwrite errno.
Error Error::last_os_error() { return from_errno(errno); }

namespace {
constexpr const char* kNotInThisBuild = "not available in this build";
}

Error not_in_this_build() { return Error(kNotInThisBuild); }

// Matches a bare error only: once wrapped in another error it has a cause and no longer counts.
bool is_not_in_this_build(const Error& e) { return !e.cause && e.os_code == 0 && e.message == kNotInThisBuild; }

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out{message};
  for (const Error* c = cause.get(); c; c = c->cause.get()) out.push_back(c->message);
  return out;
}

std::string format_error_report(const Error& e) {
  std::string out = "Error: " + e.message;
  if (e.cause) {
    out += "\n\nCaused by:";
    std::vector<const Error*> causes;
    for (const Error* c = e.cause.get(); c; c = c->cause.get()) causes.push_back(c);
    for (size_t i = 0; i < causes.size(); ++i) {
      // One cause stands indented by four; several are numbered in a field of five.
      std::string lead = causes.size() == 1 ? "    " : fmt::format("{:>5}: ", i);
      // Further lines of a message align under its first; with several causes the lead "    0: "
      // is 7 wide.
      std::string indent(lead.size(), ' ');
      const std::string& m = causes[i]->message;
      out += "\n" + lead;
      for (char ch : m) {
        out += ch;
        if (ch == '\n') out += indent;
      }
    }
  }
  out += "\n";
  return out;
}

}  // namespace qf
