/*
 * Checks the strict JSON reader, the record layer above it and the writer. read_sample is the
 * shared path for records: the text is parsed strictly, opened as a record with named fields, then
 * read field by field into a Sample. The tables pair each input with a part of the expected error,
 * or with the compact form of the result, and a null pointer marks the opposite outcome.
 */
#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace qf::json {
namespace {

struct Sample {
  std::string name;
  uint16_t port = 0;
  int64_t at_ms = 0;
  std::optional<uint64_t> ttl;
  bool flag = false;
};

Result<Sample> read_sample(std::string_view text) {
  QF_TRY(doc, parse_strict(text));
  // The order of this list is also the array form: in ["n",7,-5,9,true] the 7 becomes port and the
  // 9 becomes ttl.
  QF_TRY(rec, Record::open(doc, "Sample", {"name", "port", "at_ms", "ttl", "flag"}));
  Sample s;
  QF_TRY(name, rec.required<std::string>("name"));
  QF_TRY(port, rec.or_default<uint16_t>("port", 5288));
  QF_TRY(at, rec.or_default<int64_t>("at_ms", 0));
  // A ttl that is absent or null is accepted, whereas null for the required name is an error.
  QF_TRY(ttl, rec.optional<uint64_t>("ttl"));
  QF_TRY(flag, rec.or_default<bool>("flag", false));
  s.name = name;
  s.port = port;
  s.at_ms = at;
  s.ttl = ttl;
  s.flag = flag;
  return s;
}

// Unknown fields are allowed, but a duplicate key inside one is still refused. Numbers must be
// written as integers, so 16.0 fails though its value is whole. The i64 rows sit on the edge:
// -9223372036854775808 is the smallest value and passes, 9223372036854775808 is one above the
// largest and fails.
TEST(StrictJson, RejectsWhatLenientReadersAccept) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: accepted
  } cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"({"name":"a","unknown":[1,{"x":2}]})", nullptr},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"name":"a","port":16.0})", "floating point"},
      {R"({"name":"a","port":1e1})", "floating point"},
      {R"({"name":"a","port":65536})", "expected u16"},
      {R"({"name":"a","port":-1})", "expected u16"},
      {R"({"name":"a","at_ms":9223372036854775808})", "expected i64"},
      {R"({"name":"a","at_ms":-9223372036854775808})", nullptr},
      {R"({"name":null})", "invalid type: null"},
      {R"({"port":1})", "missing field `name`"},
      {R"({"name":"a","ttl":null})", nullptr},
      {R"({"name":"a","flag":"true"})", "expected a boolean"},
      {R"({"name":"a"} x)", "parse error"},
      {R"(["a",1,2,null,true])", nullptr},
      {R"(["a",1])", "invalid length 2"},
      {R"(["a",1,2,null,true,7])", "invalid length 6"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = read_sample(c.text);
    if (!c.error_part) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << c.text << ": " << r.error().message;
    }
  }
}

// Only the maps a caller names keep the later of two equal keys; the records
// around and inside them stay strict.
TEST(StrictJson, LaterEntryWinsOnlyInNamedMaps) {
  // Each inner list is a path of keys from the root. {"outer", "inner"} names only the map inner
  // directly within outer, so duplicates in outer itself, or in an inner under x, are still
  // refused.
  const LastEntryWins named{{{"geo"}, {"outer", "inner"}}};
  struct Case {
    const char* text;
    const char* want;  // compact form of the result; nullptr: refused as a duplicate
  } cases[] = {
      {R"({"geo":{"h":{"x":1},"h":{"x":2}}})", R"({"geo":{"h":{"x":2}}})"},
      {R"({"geo":{"h":1,"w":5,"h":2}})", R"({"geo":{"w":5,"h":2}})"},
      {R"({"theme":"dark","geo":{"h":1,"h":2},"theme":"light"})", nullptr},
      {R"({"geo":{"h":{"x":1,"x":2}}})", nullptr},
      {R"({"other":{"h":1,"h":2}})", nullptr},
      {R"({"geo":[{"h":1,"h":2}]})", nullptr},
      {R"({"outer":{"before":{"k":{}},"inner":{"p":1,"p":2}}})", R"({"outer":{"before":{"k":{}},"inner":{"p":2}}})"},
      {R"({"outer":{"p":1,"p":2}})", nullptr},
      {R"({"x":{"inner":{"p":1,"p":2}}})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text, named);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      // The later entry also takes the later place: h, w, h with 1, 5, 2 comes out as w 5, then h
      // 2.
      EXPECT_EQ(compact(*r), c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().message.find("duplicate field"), std::string::npos) << c.text;
    }
    // Every text in the table holds a duplicate key, so without named maps all of them must fail.
    EXPECT_FALSE(parse_strict(c.text).ok()) << c.text << " without named maps";
  }
}

TEST(StrictJson, ArrayFormAndDeepNesting) {
  auto r = read_sample(R"(["n",7,-5,9,true])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->port, 7);
  EXPECT_EQ(r->at_ms, -5);
  EXPECT_EQ(r->ttl, 9u);
  EXPECT_TRUE(r->flag);
  // The 200 brackets are balanced, so the depth alone is the reason for refusal.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse_strict(deep).ok());
}

// Keys come out in the order they were inserted (name before n), empty containers stay on one
// line, and letters outside ASCII are written as they are.
TEST(JsonWriter, PrettyLayout) {
  Json v = Json::object();
  v["clips"] = Json::object();
  v["list"] = Json::array();
  v["name"] = "żółw \"q\"\n";
  v["n"] = 5;
  v["nested"] = Json::array({1, "x"});
  EXPECT_EQ(pretty(v),
            "{\n  \"clips\": {},\n  \"list\": [],\n  \"name\": \"żółw \\\"q\\\"\\n\",\n  \"n\": 5,\n"
            "  \"nested\": [\n    1,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(compact(v), R"({"clips":{},"list":[],"name":"żółw \"q\"\n","n":5,"nested":[1,"x"]})");
}

}  // namespace
}  // namespace qf::json
