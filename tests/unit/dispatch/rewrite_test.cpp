#include <gtest/gtest.h>

#include "cli/dispatch/rewrite.hpp"

namespace qf {
namespace {

using Args = std::vector<std::string>;

TEST(ArgumentRewriting, Table) {
  struct Case {
    Args in;
    bool tty;
    Args out;
  } cases[] = {
      {{"qf"}, false, {"qf", "copy"}},
      {{"qf"}, true, {"qf"}},
      {{"qf", "-q"}, false, {"qf", "copy", "-q"}},
      {{"qf", "-q"}, true, {"qf", "-q"}},
      {{"qf", "--verbose", "history"}, false, {"qf", "copy", "--verbose", "history"}},
      {{"qf", "--mesh=work", "status"}, false, {"qf", "copy", "--mesh=work", "status"}},
      {{"qf", "--mesh", "work", "status"}, false, {"qf", "--mesh", "work", "status"}},
      {{"qf", "--help"}, false, {"qf", "--help"}},
      {{"qf", "-V"}, false, {"qf", "-V"}},
      {{"qf", "3"}, true, {"qf", "paste", "3"}},
      {{"qf", "#3", "--json"}, true, {"qf", "paste", "#3", "--json"}},
      {{"qf", "[3]"}, false, {"qf", "paste", "[3]"}},
      {{"qf", " 12 "}, true, {"qf", "paste", "12"}},
      {{"qf", "!:7"}, true, {"qf", "paste", "!:7"}},
      {{"qf", "#"}, true, {"qf", "#"}},
      {{"qf", "[]"}, true, {"qf", "[]"}},
      {{"qf", "3a"}, true, {"qf", "3a"}},
      {{"qf", "quillfern://pair?host=h&pin=1", "x"}, true, {"qf", "pair", "quillfern://pair?host=h&pin=1"}},
      {{"qf", "quillfern://join?pin=123456"}, true, {"qf", "pair", "quillfern://join?pin=123456"}},
      {{"qf", "quillfern://join?mesh=work", "x"}, true, {"qf", "mesh", "join", "quillfern://join?mesh=work"}},
      // Scheme and parameter names in any case; a value that merely holds "pin=" is no PIN.
      {{"qf", "QUILLFERN://x"}, true, {"qf", "mesh", "join", "QUILLFERN://x"}},
      {{"qf", "QuillFern://Pair?Mesh=lab"}, true, {"qf", "pair", "QuillFern://Pair?Mesh=lab"}},
      {{"qf", "quillfern://join?mesh=a&PIN=123456"}, true, {"qf", "pair", "quillfern://join?mesh=a&PIN=123456"}},
      {{"qf", "quillfern://join?mesh=spin=1"}, true, {"qf", "mesh", "join", "quillfern://join?mesh=spin=1"}},
      // A clicked link (`tray %U`) stays with the tray, whatever it asks for.
      {{"qf", "tray", "quillfern://pair?x"}, true, {"qf", "tray", "quillfern://pair?x"}},
      {{"qf", "tray", "quillfern://join?pin=1"}, false, {"qf", "tray", "quillfern://join?pin=1"}},
      {{"qf", "tray", " quillfern://m?mesh=a "}, true, {"qf", "tray", " quillfern://m?mesh=a "}},
      {{"qf", "tray", "quillfern://join?mesh=work"}, true, {"qf", "tray", "quillfern://join?mesh=work"}},
      {{"qf", "tray", "QuillFern://Pair?mesh=lab&PIN=123456"}, true,
       {"qf", "tray", "QuillFern://Pair?mesh=lab&PIN=123456"}},
      {{"qf", "tray", "--foreground"}, true, {"qf", "tray", "--foreground"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_arguments(c.in, c.tty), c.out) << testing::PrintToString(c.in) << " tty=" << c.tty;
  }
}

}  // namespace
}  // namespace qf
