// Saving clip bytes as files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/clipboard/file_output.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so a match with non-empty text also proves
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed lstat yields mode 0, which matches none of the modes expected below.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test works in a new directory from mkdtemp, which starts with mode 0700, and TearDown
// removes it with all its contents.
class FileOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-fileout-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form doesn't throw, and remove_all deletes links themselves without touching
    // what they point to.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FileOutput, NamesFromHintOrIdAndMime) {
  struct Case {
    std::string id, mime;
    std::optional<std::string> hint;
    std::string name;
  };
  // Without a usable hint the name is built from the id: only letters and digits stay, at most 12
  // of them, so "a_b.c/d" gives "abcd" and "___" falls back to "clip". The extension then follows
  // the type, with .bin for text/plain. A blank hint counts as none. Otherwise the hint's last
  // component is used, with a backslash also taken as a separator, and no extension is added:
  // "report" stays "report" for a PDF. The hint ".." names no file, so the id is used.
  const std::vector<Case> cases = {
      {"abcdef0123456789", "image/png", std::nullopt, "quillfern-abcdef012345.png"},
      {"a_b.c/d", "text/plain", std::nullopt, "quillfern-abcd.bin"},
      {"___", "text/html", "  ", "quillfern-clip.html"},
      {"id1", "image/png", "sub\\dir/../photo.jpeg", "photo.jpeg"},
      {"id2", "image/png", "..", "clip-id2"},
      {"id3", "application/pdf", "report", "report"},
  };
  for (const auto& c : cases) {
    auto p = write_clip_to_file(c.id, "bytes", c.mime, c.hint, dir_);
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(*p, dir_ / c.name);
    EXPECT_EQ(slurp(*p), "bytes");
    EXPECT_EQ(mode_of(*p), 0600u);
  }
}

TEST_F(FileOutput, ExistingFilesAreNeverOverwritten) {
  { std::ofstream(dir_ / "photo.png") << "old"; }
  // The name is taken, so the number goes in before the extension, and the next write moves on to
  // (2).
  auto a = write_clip_to_file("x", "one", "image/png", "photo.png", dir_);
  auto b = write_clip_to_file("x", "two", "image/png", "photo.png", dir_);
  // A leading dot doesn't start an extension, so the second such file becomes ".hidden (1)" with
  // the number at the end.
  auto c = write_clip_to_file("x", "three", "", ".hidden", dir_);
  auto d = write_clip_to_file("x", "four", "", ".hidden", dir_);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_EQ(*a, dir_ / "photo (1).png");
  EXPECT_EQ(*b, dir_ / "photo (2).png");
  EXPECT_EQ(*d, dir_ / ".hidden (1)");
  EXPECT_EQ(slurp(dir_ / "photo.png"), "old");
  EXPECT_EQ(slurp(*b), "two");

  // A link at the name is not written through either.
  fs::create_symlink(dir_ / "target", dir_ / "link.txt");
  // The link dangles, so a check that follows links would call the name free, and opening it for
  // writing would create "target". The link itself has to count as a taken name.
  auto e = write_clip_to_file("x", "five", "", "link.txt", dir_);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, dir_ / "link (1).txt");
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(FileOutput, DirectoriesCreatedPrivateButExistingOnesLeftAlone) {
  // Widened from mkdtemp's 0700, so that a write which tightened an existing directory would show
  // up in the mode.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(write_clip_to_file("x", "a", "", "a.txt", dir_).ok());
  EXPECT_EQ(mode_of(dir_), 0755u);

  // Two levels are missing, and both must come out private, not just the last one.
  auto nested = dir_ / "new" / "deeper";
  ASSERT_TRUE(write_clip_to_file("x", "b", "", "b.txt", nested).ok());
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);

  { std::ofstream(dir_ / "plain") << "x"; }
  // A regular file stands where the folder should be, and this has to come back as an error
  // result.
  EXPECT_FALSE(write_clip_to_file("x", "c", "", "c.txt", dir_ / "plain").ok());
}

TEST_F(FileOutput, NamedOutputReplacesAndCreatesParents) {
  auto target = dir_ / "out" / "clip.txt";
  ASSERT_TRUE(write_named_output_file(target, "first").ok());
  // Unlike write_clip_to_file, a second write to the same name replaces the content and picks no
  // numbered name.
  ASSERT_TRUE(write_named_output_file(target, "second").ok());
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(mode_of(dir_ / "out"), 0700u);
}

// Takes over the descriptor and closes it. The loop stops at end of data or at an error, so a
// non-blocking FIFO with a writer still open would also end it instead of hanging the test.
std::string read_until_end(int fd) {
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// A device, FIFO or socket named by --out (or a link to one) is written to,
// never replaced by a file of our own. The reading ends are opened first, so
// nothing waits when the bytes go elsewhere.
TEST_F(FileOutput, NamedOutputStreamsIntoFifosSocketsAndDevices) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "fifo-link");
  // Both the FIFO's own name and a link to it must lead to the same pipe. Each pass opens a new
  // reader, because read_until_end closes the one it is given.
  for (const fs::path& named : {fifo, dir_ / "fifo-link"}) {
    // Without O_NONBLOCK this open would wait for a writer, which only comes later in this same
    // thread.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(write_named_output_file(named, "through the pipe").ok());
    EXPECT_EQ(read_until_end(reader), "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fifo));
  }

  const fs::path sock = dir_ / "sock";
  // Non-blocking, so that accept4 below fails at once if the writer never connected.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for a connect to complete before accept is called, which lets one thread
  // write first and accept afterwards.
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_TRUE(write_named_output_file(sock, "over the socket").ok());
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(conn, 0);
  // The bytes were queued on the connection before it was accepted, and reading ends once the
  // writer's side is closed.
  EXPECT_EQ(read_until_end(conn), "over the socket");
  EXPECT_TRUE(fs::is_socket(sock));

  // A null device of our own (mknod needs root), so the real one is never at stake.
  const fs::path null = dir_ / "null";
  // The umask may trim the mode given to mknod (0666 becomes 0644 under 022), so chmod sets it in
  // full. Where mknod is refused, this part is skipped.
  if (::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 && ::chmod(null.c_str(), 0666) == 0) {
    ASSERT_TRUE(write_named_output_file(null, "gone").ok());
    EXPECT_TRUE(fs::is_character_file(null));
    EXPECT_EQ(mode_of(null), 0666u);
  }
}

// Written from a file of ours (a paste's received payload) instead of
// memory: taken by a rename when it may go and the names are on one file
// system (a taken name in a folder moves on to "name (1)", never replacing),
// copied when it may not go; into a FIFO it is streamed like bytes.
TEST_F(FileOutput, OutputsWrittenFromAFile) {
  const std::string bytes(300000, 'q');
  // Makes the source anew for every case, since a case that moves it leaves nothing behind for the
  // next.
  auto source = [&](const std::string& name) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), 0600);
    return p;
  };
  struct Case {
    bool movable;
    bool into_folder;
    std::string taken;  // a name already in the folder
    std::string written;
  } cases[] = {
      {true, false, "", "named.bin"},
      {false, false, "", "named.bin"},
      {true, true, "shot.png", "shot (1).png"},
      {false, true, "", "shot.png"},
  };
  for (const auto& c : cases) {
    const fs::path out = dir_ / "out";
    // Starts from an empty folder, otherwise a name written by the previous case would count as
    // taken and change the numbering.
    fs::remove_all(out);
    fs::create_directory(out);
    if (!c.taken.empty()) std::ofstream(out / c.taken) << "theirs";
    const fs::path src = source("received");
    int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor stays the test's to close, even when the file behind it has been renamed. The
    // call reports through `moved` whether it took the source.
    OutputFile from{fd, bytes.size(), src, c.movable};
    fs::path written;
    if (c.into_folder) {
      auto w = write_clip_to_file("id", from, "image/png", "shot.png", out);
      ASSERT_TRUE(w.ok());
      written = *w;
    } else {
      written = out / "named.bin";
      ASSERT_TRUE(write_named_output_file(written, from).ok());
    }
    ::close(fd);
    EXPECT_EQ(written, out / c.written);
    EXPECT_EQ(slurp(written), bytes);
    EXPECT_EQ(mode_of(written), 0600u);
    // Source and folder share one file system here, so permission to move is all that decides
    // between rename and copy.
    EXPECT_EQ(from.moved, c.movable);
    EXPECT_EQ(fs::exists(src), !c.movable);
    if (!c.taken.empty()) {
      EXPECT_EQ(slurp(out / c.taken), "theirs");
    }
  }

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path src = source("small");
  // Opening truncates, so the 300000 bytes from source() are replaced by these 16, the size passed
  // below.
  std::ofstream(src, std::ios::binary) << "through the pipe";
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  OutputFile from{fd, 16, src, true};
  ASSERT_TRUE(write_named_output_file(fifo, from).ok());
  ::close(fd);
  EXPECT_EQ(read_until_end(reader), "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));
  // Moving was allowed, but a rename would have replaced the FIFO, so the source must stay where
  // it is.
  EXPECT_FALSE(from.moved);
}

}  // namespace
}  // namespace qf
