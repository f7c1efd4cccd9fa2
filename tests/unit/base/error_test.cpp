/*
 * Pins the exact text of an error report with no cause, one cause and a chain of two, and how an
 * errno value becomes an error.
 */
#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace qf {
namespace {

TEST(ErrorReport, CauseLayouts) {
  EXPECT_EQ(format_error_report(Error("plain")), "Error: plain\n");
  EXPECT_EQ(format_error_report(Error("outer", Error("inner"))), "Error: outer\n\nCaused by:\n    inner\n");
  // Two causes are numbered from 0, and a message's second line is indented to stand under its
  // first.
  Error three("top", Error("middle", Error("line one\nline two")));
  EXPECT_EQ(format_error_report(three),
            "Error: top\n\nCaused by:\n    0: middle\n    1: line one\n       line two\n");
}

TEST(ErrorReport, OsErrorsKeepTheirCode) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.os_code, ENOENT);
  EXPECT_EQ(e.message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qf
