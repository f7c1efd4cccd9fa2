/*
 * Checks which parameters are read from a link and which texts count as pairing links. Each table
 * row is put through both questions, so a text can carry a mesh and still not be for pairing.
 */
#include <gtest/gtest.h>

#include "core/base/link.hpp"

namespace qf {
namespace {

TEST(Links, ParametersAndPairingInAnyCase) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> pin, mesh, addr;
    bool pairing;
  } cases[] = {
      {"quillfern://pair?mesh=lab&pin=123456&addr=http://h:1/ui?x", "123456", "lab", "http://h:1/ui?x", true},
      {"QuillFern://Pair?Mesh=Lab&PIN=123456", "123456", "Lab", std::nullopt, true},
      {"quillfern://join?mesh=work", std::nullopt, "work", std::nullopt, false},
      {"QUILLFERN://JOIN?MESH=work&x=1", std::nullopt, "work", std::nullopt, false},
      // A name inside another name or a value is not that parameter.
      {"quillfern://join?xmesh=a&spin=1&mesh=spin=2", std::nullopt, "spin=2", std::nullopt, false},
      {"quillfern://join?mesh=", std::nullopt, "", std::nullopt, false},
      {"pin=654321", "654321", std::nullopt, std::nullopt, true},
      {"http://10.0.0.9:5288/ui?mesh=default&Pin=654321", "654321", "default", std::nullopt, true},
      {"quillfern://pairing-help", std::nullopt, std::nullopt, std::nullopt, true},
      {"https://example.org/pair", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Names match in any case, but values keep theirs: "Mesh=Lab" gives "Lab". An empty value, as
    // in "mesh=", is an empty string and not a missing parameter.
    EXPECT_EQ(link_parameter(c.text, "pin"), c.pin);
    EXPECT_EQ(link_parameter(c.text, "mesh"), c.mesh);
    EXPECT_EQ(link_parameter(c.text, "addr"), c.addr);
    EXPECT_EQ(is_pairing_link(c.text), c.pairing);
  }
  EXPECT_TRUE(is_quillfern_link("QuillFern://x"));
  EXPECT_FALSE(is_quillfern_link("quillfern:/x"));
}

}  // namespace
}  // namespace qf
