/*
 * Checks the scan that finds a version number inside the bytes of a program, first on built
 * strings and then on files. A version follows one of several text markers or, failing those, sits
 * in a UTF-16 version resource. The file reader is tried on a missing path, on the built
 * executable and on a file that is replaced between two reads.
 */
#include "core/binaries/embedded_version.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/fs.hpp"

namespace qf::binaries {
namespace {

// Puts a zero byte after each character, which for ASCII is UTF-16 in little-endian order.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The 80 bytes of filling keep every padded sample above the 59 bytes that are too few for a
// resource.
std::string pad(std::string s) { return std::string(40, 'x') + s + std::string(40, 'y'); }

TEST(EmbeddedVersion, Scans) {
  using namespace std::string_literals;
  const std::string resource = utf16("QuillFern") + utf16(std::string("\0", 1)) + "...." + utf16("ProductVersion") +
                               utf16(std::string("\0", 1)) + utf16(std::string("\0", 1)) + utf16("2.0.1.0") + "zz";
  // A run of digits and dots is read for at most 16 characters and must then have exactly three
  // parts. "12345.12345.123456789" is cut to "12345.12345.1234" and counts;
  // "123456789012345678.1.2" is cut before its first dot and doesn't.
  struct Case {
    std::string what, bytes;
    std::optional<std::string> version;
  } cases[] = {
      {"banner", pad("QuillFern v1.4.2\n"), "1.4.2"},
      {"first marker without digits passed over", pad("quillfern --mesh x QuillFern v0.13.0 "), "0.13.0"},
      {"marker order wins over file order", pad("QuillFern v2.0.0 quillfern 1.0.0 "), "1.0.0"},
      {"two parts passed over", pad("QuillFern v1.2 QuillFern v3.4.5"), "3.4.5"},
      {"four parts passed over", pad("QuillFern v1.2.3.4 QuillFern v3.4.5"), "3.4.5"},
      {"a run cut at 16", pad("QuillFern v123456789012345678.1.2"), std::nullopt},
      {"cut leaving three groups", pad("QuillFern v12345.12345.123456789"), "12345.12345.1234"},
      {"stops at a hyphen", pad("QuillFern v1.2.3-beta"), "1.2.3"},
      {"user agent", pad("\"quillfern/0.9.1\""), "0.9.1"},
      {"core marker", pad("\"QuillFern.Core/4.5.6"), "4.5.6"},
      {"desktop marker", pad("\"quillfern-desktop/7.8.9"), "7.8.9"},
      {"version resource", pad(resource), "2.0.1"},
      {"marker before the resource", pad(resource + "QuillFern v0.1.2 "), "0.1.2"},
      {"59 bytes never read as a resource", resource.substr(0, 59), std::nullopt},
      {"empty", "", std::nullopt},
      {"at the end with five digits", "QuillFern v1.2.3", "1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_binary_version(c.bytes), c.version) << c.what;
}

TEST(EmbeddedVersion, FilesAndTheBuiltExecutable) {
  EXPECT_FALSE(read_binary_version("/nonexistent/quillfern"));
  EXPECT_EQ(read_binary_version(QF_BINARY), "0.13.0");
  char tmpl[] = "/tmp/qf-embedded-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path f = std::filesystem::path(tmpl) / "bin";
  ASSERT_TRUE(write_file_atomic(f, pad("QuillFern v1.0.0")));
  EXPECT_EQ(read_binary_version(f), "1.0.0");
  // A new file in its place (another size) is read again.
  ASSERT_TRUE(write_file_atomic(f, pad("QuillFern v1.0.10")));
  // The extra digit makes the file 97 bytes instead of 96, so the cached answer no longer fits.
  EXPECT_EQ(read_binary_version(f), "1.0.10");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace qf::binaries
