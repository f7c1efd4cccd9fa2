// Files selections as manifests and bundles.

#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "desktop/clipboard/packing.hpp"
#include "core/vault/bundle.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Creates missing parents first, and replaces a file that is already there.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets a size without writing data, so files of hundreds of megabytes cost almost no disk space or
// time. It returns void because the ASSERT macros need that.
void sparse(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The manifest's entry lines, sorted (the walk keeps directory order).
std::vector<std::string> entry_lines(const std::string& manifest, std::string* total) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < manifest.size()) {
    size_t end = manifest.find('\n', start);
    lines.push_back(manifest.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "QFMETA1");
  *total = lines[1];
  // Drops the marker and the total, so that only entry lines get sorted and returned.
  lines.erase(lines.begin(), lines.begin() + 2);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The count is a 32-bit number right after the 8-byte marker. It is copied out with memcpy because
// that position need not be aligned, and it is read in the machine's own byte order.
uint32_t bundle_count(const std::string& bundle) {
  uint32_t n = 0;
  EXPECT_TRUE(bundle.starts_with("QFFILES1"));
  std::memcpy(&n, bundle.data() + 8, 4);
  return n;
}

class Packing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-packing-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    // Resolved because the manifest lists resolved paths: if /tmp were itself a link, the expected
    // strings below would not match.
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(Packing, ManifestOfADirectoryNamesFilesUnderItsOwnName) {
  put(dir_ / "docs" / "a.txt", "hello");
  put(dir_ / "docs" / "sub" / "b.png", "123");
  // A tab separates the manifest's fields, so one inside a name is written as a space, in the path
  // field too.
  put(dir_ / "docs" / "tab\there", "x");
  fs::create_symlink(dir_ / "docs" / "a.txt", dir_ / "docs" / "link.txt");  // skipped inside a walk
  put(dir_ / "solo.bin", "1234567");
  fs::create_symlink(dir_ / "solo.bin", dir_ / "given-link");  // followed when given

  // The trailing slash must not lose the name "docs", and a missing entry is passed over without
  // failing the rest.
  auto m = collect_selection_files({dir_ / "docs/", dir_ / "missing", dir_ / "given-link"});
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_FALSE(m->truncated);
  std::string total;
  auto lines = entry_lines(m->bytes, &total);
  // The sizes add up: 5 + 3 + 1 from docs and 7 from the file behind given-link.
  EXPECT_EQ(total, "16");
  const std::string d = dir_.string();
  // Each line begins with the size, so sorting happens to order these by size. The link given
  // directly keeps its own name but lists its target's path.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "1\tdocs/tab here\t" + d + "/docs/tab here",
                       "3\tdocs/sub/b.png\t" + d + "/docs/sub/b.png",
                       "5\tdocs/a.txt\t" + d + "/docs/a.txt",
                       "7\tgiven-link\t" + d + "/solo.bin",
                   }));
}

// The commands run on a worker with a small stack: a deep folder must not
// cost stack per level. 800 levels on a 256 KiB stack (the worker has 512).
TEST_F(Packing, DeepFoldersWalkOnASmallStack) {
  fs::path p = dir_ / "deep";
  // Each level adds two characters, about 1600 in all, which stays below Linux's 4096-byte path
  // limit.
  for (int i = 0; i < 800; ++i) p /= "d";
  put(p / "leaf", "L");
  // Carries the input and both results across the thread. The results start as errors, so a body
  // that never ran can't pass for a success.
  struct Run {
    fs::path top;
    Result<SelectionPayload> manifest = Error("not run");
    Result<SelectionPayload> bundle = Error("not run");
  } run{dir_ / "deep"};
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so
  // everything it needs comes through arg.
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    r->manifest = collect_selection_files({r->top});
    r->bundle = pack_selection_files({r->top});
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, body, &run), 0);
  // The results may be read only after the join, and `run` must outlive the thread that writes to
  // it.
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attr);
  ASSERT_TRUE(run.manifest.ok()) << run.manifest.error().message;
  ASSERT_TRUE(run.bundle.ok()) << run.bundle.error().message;
  // Only the leaf counts; the 800 folders add no entries of their own.
  EXPECT_EQ(bundle_count(run.bundle->bytes), 1u);
  std::string total;
  EXPECT_EQ(entry_lines(run.manifest->bytes, &total).size(), 1u);
  EXPECT_EQ(total, "1");
}

TEST_F(Packing, NothingReadable) {
  // Both functions share one signature, and each must report the same message when every given
  // path is missing.
  for (auto* pack : {&collect_selection_files, &pack_selection_files}) {
    auto r = (*pack)({dir_ / "missing", dir_ / "also-missing"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No readable files found in selection");
  }
}

TEST_F(Packing, BundleStopsAt128FilesAndSaysSo) {
  // One file more than the limit of 128, so exactly one is left out.
  for (int i = 0; i < 129; ++i) put(dir_ / "many" / std::string("f").append(std::to_string(i)), std::to_string(i));
  auto b = pack_selection_files({dir_ / "many"});
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(bundle_count(b->bytes), 128u);
  EXPECT_TRUE(b->truncated);

  // Exactly 128 files remain. A full bundle is not a truncated one: the flag means that something
  // was left out.
  fs::remove(dir_ / "many" / "f0");
  auto exact = pack_selection_files({dir_ / "many"});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(bundle_count(exact->bytes), 128u);
  EXPECT_FALSE(exact->truncated);
}

TEST_F(Packing, BundleRefusesMoreThanTheTransferLimit) {
  // Each file fits the 256 MB limit alone, but together they make 400, so the running total has to
  // be checked as well.
  sparse(dir_ / "one", off_t{200} << 20);
  sparse(dir_ / "two", off_t{200} << 20);
  auto r = pack_selection_files({dir_ / "one", dir_ / "two"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Selected files exceed maximum mesh transfer size (256 MB)");

  // A single file over the limit is refused before anything is read.
  sparse(dir_ / "huge", (off_t{256} << 20) + 1);
  r = pack_selection_files({dir_ / "huge"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Selected files exceed maximum mesh transfer size (256 MB)");

  // The manifest reads no contents and has no size limit.
  auto m = collect_selection_files({dir_ / "one", dir_ / "two", dir_ / "huge"});
  ASSERT_TRUE(m.ok());
}

TEST_F(Packing, BundleRoundTripsThroughTheVault) {
  put(dir_ / "pics" / "a.png", "PNGDATA");
  auto b = pack_selection_files({dir_ / "pics"});
  ASSERT_TRUE(b.ok());
  auto summary = vault::summarize_file_bundle(b->bytes);
  ASSERT_TRUE(summary.has_value());
  auto out = dir_ / "out";
  fs::create_directories(out);
  auto files = vault::unpack_payload_files(b->bytes, out);
  ASSERT_TRUE(files.ok()) << files.error().message;
  // The file lands under "pics", because entries keep the name of the folder that was selected.
  std::ifstream in(out / "pics" / "a.png");
  std::string data;
  std::getline(in, data);
  EXPECT_EQ(data, "PNGDATA");
}

TEST_F(Packing, SpilledOverflowStaysInItsOwnFolder) {
  ::setenv("QUILLFERN_RUNTIME_DIR", (dir_ / "rt").c_str(), 1);
  // Only the last component of a name is kept, and a blank name or ".." falls back to a fixed one,
  // so no name can lead out of the folder.
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"../../x.txt", "x.txt"}, {"   ", "clipboard-payload.bin"}, {"..", "clipboard-payload.bin"}}) {
    auto m = spill_inline_overflow("payload", name);
    ASSERT_TRUE(m.ok()) << m.error().message;
    std::string total;
    auto lines = entry_lines(*m, &total);
    ASSERT_EQ(lines.size(), 1u);
    // The 7 is the length of "payload". The file sits in an inline-overflow folder below the
    // runtime directory's files folder, under its cleaned name.
    EXPECT_TRUE(lines[0].starts_with("7\t" + expected + "\t" + (dir_ / "rt" / "files").string() +
                                     "/inline-overflow-"))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("/" + expected));
  }
}

}  // namespace
}  // namespace qf
