/*
 * Pins down how a binary manifest is read from JSON and written back. A table of short texts
 * checks which shapes the reader accepts and which message part each refusal carries. A second,
 * larger text checks the values that come out, and the last test compares the writer's exact
 * output and reads it back. The tests share no state, so their order does not matter.
 */
#include "core/binaries/manifest.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qf::binaries {
namespace {

// 64 hex digits, the length of a real SHA-256. The reader does not insist on that length: the
// table below also reads a digest of "ab".
constexpr std::string_view kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The object form may carry unknown fields and leave out the two android ones. The array form goes
// by position and needs all six places, with null for an unset android value. Numbers must be
// unsigned integers: 1.0, -1 and "1" are each refused for timestamp_ms.
TEST(ManifestReader, Cases) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message; empty: reads
  } cases[] = {
      {R"({"version":"0.14.0","platform":"linux-x64","timestamp_ms":1,"binaries":{}})", ""},
      {R"( {"version":"0.14.0","platform":"linux-x64","timestamp_ms":1,"binaries":{},"extra":[1,{"a":null}]} )", ""},
      {R"({"version":"0.14.0","platform":"linux-x64","timestamp_ms":1})", "missing field `binaries`"},
      {R"({"platform":"linux-x64","timestamp_ms":1,"binaries":{}})", "missing field `version`"},
      {R"({"version":"0.14.0","version":"0.15.0","platform":"p","timestamp_ms":1,"binaries":{}})",
       "duplicate field `version`"},
      {R"({"version":"0.14.0","platform":"p","timestamp_ms":1,"binaries":null})", "expected a map"},
      {R"({"version":"0.14.0","platform":"p","timestamp_ms":1.0,"binaries":{}})", "timestamp_ms"},
      {R"({"version":"0.14.0","platform":"p","timestamp_ms":-1,"binaries":{}})", "timestamp_ms"},
      {R"({"version":"0.14.0","platform":"p","timestamp_ms":"1","binaries":{}})", "timestamp_ms"},
      {R"({"version":"v","platform":"p","timestamp_ms":1,"binaries":{"quillfern":{"name":"quillfern","size":2.5,"sha256":"x"}}})",
       "size"},
      {R"({"version":"v","platform":"p","timestamp_ms":1,"binaries":{"q":{"name":"q","size":1}}})",
       "missing field `sha256`"},
      {R"({"version":"v","platform":"p","timestamp_ms":1,"binaries":{},"android_apk_size":-4})", "android_apk_size"},
      {R"(["0.14.0","linux-x64",1,{},null,null])", ""},
      {R"(["0.14.0","linux-x64",1,{}])", "struct BinaryManifest with 6 elements"},
      {R"(["0.14.0","linux-x64",1,{"q":["q",3,"ab"]},null,null])", ""},
      {R"(["0.14.0","linux-x64",1,{"q":["q",3]},null,null])", "struct BinaryInfo with 3 elements"},
      {R"("text")", "struct BinaryManifest"},
      {R"({"version":"0.14.0","platform":"linux-x64","timestamp_ms":1,"binaries":{}} x)", "syntax error"},
  };
  for (const auto& c : cases) {
    auto m = parse_binary_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text << ": " << (m ? "" : m.error().message);
    } else {
      // ASSERT ends the whole test here, because the next line asks for an error that exists only
      // when the read failed.
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().message.find(c.error), std::string::npos) << c.text << ": " << m.error().message;
    }
  }
}

TEST(ManifestReader, ValuesNullsDuplicatesAndMacs) {
  // The name quillfern appears twice inside binaries, which is allowed, while a repeated field of
  // the manifest itself is refused in the table above.
  auto m = parse_binary_manifest(std::string(R"({"version":"0.14.0","platform":"linux-amd64","timestamp_ms":18446744073709551615,)") +
                                 R"("binaries":{"quillfern":{"name":"quillfern","size":1,"sha256":"old"},)" +
                                 R"("quillfern":{"name":"quillfern","size":2621440,"sha256":")" + std::string(kSha) +
                                 R"(","macs":{"00112233aabbccdd":"ff"}},)" +
                                 R"("quillfern-desktop":{"name":"quillfern-desktop","size":5,"sha256":"d","macs":[1]}},)" +
                                 R"("android_apk_sha256":null,"android_apk_size":null})");
  ASSERT_TRUE(m) << m.error().message;
  // 18446744073709551615 is 2^64 - 1, so a signed or floating-point step on the way would lose the
  // value.
  EXPECT_EQ(m->timestamp_ms, UINT64_MAX);
  EXPECT_FALSE(m->android_apk_sha256);
  EXPECT_FALSE(m->android_apk_size);
  // Three entries were given under two names.
  ASSERT_EQ(m->binaries.size(), 2u);
  const BinaryInfo& q = m->binaries.at("quillfern");
  EXPECT_EQ(q.size, 2621440u) << "the later entry of a name wins";
  EXPECT_EQ(q.sha256, kSha);
  EXPECT_EQ(q.macs, (std::map<std::string, std::string>{{"00112233aabbccdd", "ff"}}));
  EXPECT_TRUE(m->binaries.at("quillfern-desktop").macs.empty()) << "macs of another shape: none";
}

TEST(ManifestWriter, CompactInOrderAndReadBack) {
  // The values go by position: the inner {} is an empty macs map, and the two nullopt are the
  // android digest and size.
  BinaryManifest m{"0.13.0", "linux-x64", 42, {{"quillfern", {"quillfern", 7, "ab", {}}}}, std::nullopt, std::nullopt};
  // Empty macs and unset android values are left out of the text, not written as {} or null.
  EXPECT_EQ(*serialize_binary_manifest(m),
            R"({"version":"0.13.0","platform":"linux-x64","timestamp_ms":42,"binaries":{"quillfern":{"name":"quillfern","size":7,"sha256":"ab"}}})");
  m.binaries["quillfern"].macs = {{"1111111111111111", "aa"}, {"2222222222222222", "bb"}};
  m.android_apk_sha256 = "cd";
  m.android_apk_size = 9;
  std::string text = *serialize_binary_manifest(m);
  EXPECT_EQ(text,
            R"({"version":"0.13.0","platform":"linux-x64","timestamp_ms":42,"binaries":{"quillfern":{"name":"quillfern","size":7,"sha256":"ab","macs":{"1111111111111111":"aa","2222222222222222":"bb"}}},"android_apk_sha256":"cd","android_apk_size":9})");
  // Comparing whole manifests after the round trip covers the optional fields too, since macs and
  // both android values are set by now.
  auto back = parse_binary_manifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace qf::binaries
