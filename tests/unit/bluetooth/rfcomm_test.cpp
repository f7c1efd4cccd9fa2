// The RFCOMM frame stream and exchange over socketpairs between two vaults,
// and the listener behind a socket factory that hands it a unix socket.
#include <sys/un.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/preferences.hpp"
#include "daemon/bluetooth/rfcomm_listener.hpp"
#include "daemon/bluetooth/rfcomm_socket.hpp"
#include "daemon/bluetooth/rfcomm_stream.hpp"
#include "unit/bluetooth/rfcomm_fixture.hpp"

namespace qf::bluetooth {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Checks the length-prefixed stream, the two-way exchange built on it, the listener that serves it
// and the address format below it. Reader tests feed raw bytes from a second thread and look at
// what was taken and what was left. Exchange tests run the initiator and the responder at the same
// time on two vaults with a common key, since each side waits for the other. Listener tests keep a
// real accept loop running for the whole test and wait for its connections to finish before they
// look at the vault. The last tests cover address parsing, the socket address bytes and a kernel
// without Bluetooth.
std::string frame_of_size(size_t n) { return std::string(n, 'f'); }

// What the reader gets from a stream written by another thread, and the
// bytes it left unread.
struct ReadOutcome {
  std::vector<size_t> sizes;
  std::string rest;
};

ReadOutcome read_stream(const std::string& stream, bool close_after = true) {
  // The bytes are written from a second thread because a long stream overfills the socket buffer
  // and would block a single thread before it began to read. With close_after false the reader
  // gets no end of stream, so it has to stop by its own limits.
  SocketPair sp;
  std::thread writer([&, fd = sp.fd[0]] {
    (void)write_all_fd(fd, stream);
    // Closes only the write side: the reader still gets the bytes already queued and then sees the
    // end of the stream.
    if (close_after) ::shutdown(fd, SHUT_WR);
  });
  ReadOutcome out;
  for (const auto& f : read_length_prefixed_frames(sp.fd[1])) out.sizes.push_back(f.size());
  ::shutdown(sp.fd[1], SHUT_RD);  // unblocks a writer still pushing bytes nobody reads
  writer.join();
  set_socket_timeouts(sp.fd[1], 200ms);
  char buf[8];
  // Takes at most 8 bytes, a 4-byte length and the first 4 bytes of a payload, and does not block
  // when nothing is left.
  const ssize_t n = ::recv(sp.fd[1], buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) out.rest.assign(buf, static_cast<size_t>(n));
  return out;
}

TEST(RfcommStream, ReaderStopsWhereItMust) {
  // Two frames and no terminator: both.
  EXPECT_EQ(read_stream(record("one") + record("two")).sizes, (std::vector<size_t>{3, 3}));
  // A record cut short is dropped.
  EXPECT_EQ(read_stream(record("one") + record("two").substr(0, 5)).sizes, (std::vector<size_t>{3}));
  // Nothing after the terminator is read.
  EXPECT_EQ(read_stream(record("one") + terminator() + record("two")).sizes, (std::vector<size_t>{3}));

  // The longest record is read; one byte more stops the reader before it.
  EXPECT_EQ(read_stream(record(frame_of_size(kMaxFrameBytes)) + terminator()).sizes,
            (std::vector<size_t>{kMaxFrameBytes}));
  // The write side stays open and the reader must refuse the record from its length alone. The
  // writer may still be blocked on the oversized body until read_stream shuts the read side.
  const auto over = read_stream(record("one") + record(frame_of_size(kMaxFrameBytes + 1)), false);
  EXPECT_EQ(over.sizes, (std::vector<size_t>{3}));

  // 64 frames at most: the 65th record is left in the stream.
  std::string many;
  for (int i = 0; i < 65; ++i) many += record("frame" + std::to_string(i));
  const auto capped = read_stream(many + terminator(), false);
  EXPECT_EQ(capped.sizes.size(), 64u);
  // The leftover starts with the length bytes 0 0 0 7 and then "fram": the reader stopped on a
  // record boundary and did not consume the header of the 65th record.
  EXPECT_EQ(capped.rest.substr(0, 8), record("frame64").substr(0, 8));

  // The total cap: a record that would pass it is not read.
  SocketPair sp;
  // The payloads come to 5 + 6 = 11 bytes, one past the cap of 10, so only the first is returned.
  // The whole stream is 23 bytes and fits the socket buffer, so one thread can write and then read
  // it.
  const std::string s = record("12345") + record("123456") + terminator();
  ASSERT_TRUE(write_all_fd(sp.fd[0], s).ok());
  FrameReadLimits small;
  small.max_total_bytes = 10;
  EXPECT_EQ(read_length_prefixed_frames(sp.fd[1], small).size(), 1u);
}

TEST(RfcommStream, WriterFramesAndTerminates) {
  SocketPair sp;
  // A payload of 300 bytes has the length bytes 0 0 1 44, so a wrong byte order would show, as it
  // would not with lengths checked for their last byte alone.
  ASSERT_TRUE(write_length_prefixed_frames(sp.fd[0], {"ab", std::string(300, 'x')}));
  std::string expected = record("ab") + record(std::string(300, 'x')) + terminator();
  std::string got(expected.size(), '\0');
  ASSERT_EQ(::recv(sp.fd[1], got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, expected);
  ::close(sp.take(1));
  EXPECT_FALSE(write_length_prefixed_frames(sp.fd[0], {"ab"})) << "the peer is gone: no SIGPIPE, false";
}

// Runs the responder on B in a thread and the initiator on A here.
std::pair<ImportResult, ImportResult> exchange(const fs::path& a, const fs::path& b) {
  SocketPair sp;
  ImportResult responder;
  // Only the initiator names a mesh; the responder is started without one. Its result is written
  // on this thread and may be read only after the join.
  std::thread t([&, fd = sp.fd[1]] { responder = rfcomm_exchange(fd, b, std::nullopt, RfcommRole::kResponder); });
  ImportResult initiator = rfcomm_exchange(sp.fd[0], a, std::string("default"), RfcommRole::kInitiator);
  t.join();
  return {std::move(initiator), std::move(responder)};
}

TEST_F(TwoNodes, TheResponderAnswersWithoutTheClipsItGot) {
  put_clip(a(), "shared-1", 10, "one");
  put_clip(a(), "shared-2", 11, "two");
  put_clip(a(), "new-from-a", 12, "three");
  put_clip(b.path, "shared-1", 10, "one");
  put_clip(b.path, "shared-2", 11, "two");
  put_clip(b.path, "only-b", 5, "b's");

  auto [initiator, responder] = exchange(a(), b.path);
  // seen holds each id that arrived, including clips B already had, while count and clips cover
  // just those newly written: 3 seen, 1 written.
  EXPECT_EQ(responder.seen, (std::set<std::string>{"shared-1", "shared-2", "new-from-a"}));
  EXPECT_EQ(responder.count, 1u) << "only the new clip was written";
  ASSERT_EQ(responder.clips.size(), 1u);
  EXPECT_EQ(responder.clips[0].entry.clip_id, "new-from-a");
  EXPECT_EQ(initiator.seen, (std::set<std::string>{"only-b"})) << "none of the three ids comes back";
  EXPECT_EQ(initiator.count, 1u);
  EXPECT_TRUE(holds(a(), "only-b"));
  EXPECT_TRUE(holds(b.path, "new-from-a"));

  // An initiator with nothing to send writes the terminator alone and still
  // takes the answer.
  qf::testing::TempDir empty;
  // Called for its effect: it prepares the vault directory that the key is then copied into. With
  // the shared key this third node can read B's frames.
  vault_of(empty.path);
  fs::copy_file(vault_dir() / "vault-default.key", empty.path / "vault" / "vault-default.key",
                fs::copy_options::overwrite_existing);
  auto [fresh, answered] = exchange(empty.path, b.path);
  EXPECT_EQ(answered.count, 0u);
  // B now holds its own three clips and "new-from-a", and since it received no ids it has none to
  // leave out of the answer.
  EXPECT_EQ(fresh.count, 4u);
}

TEST_F(TwoNodes, AStreamPast64MiBStopsAndIsStillAnswered) {
  put_clip(b.path, "b-clip", 5, "answer");
  put_clip(a(), "a-clip", 6, "sent");
  SocketPair sp;
  ImportResult responder;
  std::thread t([&, fd = sp.fd[1]] { responder = rfcomm_exchange(fd, b.path, std::nullopt, RfcommRole::kResponder); });
  // One real frame, then junk records of the longest size until well past
  // 64 MiB; the writer gives up once the responder stops reading.
  std::thread writer([&, fd = sp.fd[0]] {
    (void)write_all_fd(fd, record(encode_ble_clip_frames(a(), std::nullopt, {}).at(0)));
    const std::string junk = record(frame_of_size(kMaxFrameBytes));
    for (int i = 0; i < 9; ++i)
      if (!write_all_fd(fd, junk).ok()) break;
  });
  // Reads the answer while the writer may still be pushing junk the other way on the same socket,
  // so neither direction waits for the other.
  std::vector<std::string> answer = read_length_prefixed_frames(sp.fd[0]);
  ::shutdown(sp.fd[0], SHUT_RDWR);
  // The shutdown above makes a write that is still blocked fail, so this join cannot hang on a
  // responder that has stopped reading.
  writer.join();
  t.join();
  ASSERT_EQ(answer.size(), 1u) << "the responder answered";
  auto env = decode_ble_clip_frame(answer[0], b.path / "vault", "default");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->clip_id, "b-clip");
  EXPECT_EQ(responder.count, 1u) << "the frame before the junk was imported";
  EXPECT_TRUE(holds(b.path, "a-clip"));
}

// The listener on a unix socket in place of channel 27.
class Listener : public TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    fake_tool(tools.path, "sdptool", "exit 0");
    sock_path = (tools.path / "rfcomm.sock").string();
    seams.sockets.listen = [this]() -> Result<int> {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The address was zeroed and the copy stops one byte short, so the path stays terminated.
      std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        return Error::from_errno(errno);
      // The duplicate refers to the same open socket as the descriptor handed to the listener.
      // TearDown can shut that socket down through it without using a number the listener may
      // already have closed.
      listen_fd = ::dup(fd);
      return fd;
    };
    seams.deliver = [this](const vault::StoredClipEntry& e, const std::string&) {
      std::lock_guard lock(mu);
      delivered.push_back(e.clip_id);
    };
    listener = std::thread([this] { serve_rfcomm_channel(b.path, seams); });
    // bind creates the path, so its appearance shows that the listener thread has reached the
    // factory.
    for (auto until = std::chrono::steady_clock::now() + 10s; !fs::exists(sock_path);) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(5ms);
    }
  }
  void TearDown() override {
    ::shutdown(listen_fd, SHUT_RDWR);
    // Returns because the shutdown on the shared socket ends the accept loop.
    listener.join();
    ::close(listen_fd);
    // Connections can outlive the accept loop, and they use the seams and B's vault, so they must
    // finish before the fixture's members are destroyed.
    wait_idle();
  }
  void wait_idle() {
    for (auto until = std::chrono::steady_clock::now() + 20s; rfcomm_connections_active() > 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(5ms);
    }
  }
  int connect_client() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Bounds each client read, so a responder that hangs makes a test fail rather than stall.
    set_socket_timeouts(fd, 10s);
    return fd;
  }
  // Whether the responder closed this connection without a byte.
  static bool closed_unanswered(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // A unix socket closed with unread input reports ECONNRESET to its peer, not a plain end of
    // stream, so both count as closed. A received byte or a timeout gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  qf::testing::TempDir tools;
  std::string sock_path;
  int listen_fd = -1;
  BluetoothSeams seams;
  std::thread listener;
  std::mutex mu;
  std::vector<std::string> delivered;
};

TEST_F(Listener, AFifthConnectionIsClosedAtOnce) {
  std::vector<int> held;
  // These clients send nothing, so each connection stays open waiting for input and keeps its
  // slot.
  for (int i = 0; i < 4; ++i) held.push_back(connect_client());
  // Connecting does not mean being served yet. Without this wait the fifth client could arrive
  // while fewer than four are counted.
  for (auto until = std::chrono::steady_clock::now() + 10s; rfcomm_connections_active() < 4;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  const int fifth = connect_client();
  EXPECT_TRUE(closed_unanswered(fifth));
  ::close(fifth);
  for (int fd : held) ::close(fd);
  wait_idle();
  // One line for all five connections: the service is registered once, not for each client.
  EXPECT_EQ(qf::testing::slurp(tools.path / "sdptool.log"), "add --channel=27 SP\n");

  // Served again once they are gone: an exchange stores and delivers.
  put_clip(a(), "via-listener", 7, "hello");
  const int fd = connect_client();
  ASSERT_TRUE(write_length_prefixed_frames(fd, encode_ble_clip_frames(a(), std::nullopt, {})));
  EXPECT_TRUE(read_length_prefixed_frames(fd).empty()) << "B has nothing else to answer";
  ::close(fd);
  // The client can have its answer before the responder has finished delivering, so the checks
  // wait for the connection to end.
  wait_idle();
  EXPECT_TRUE(holds(b.path, "via-listener"));
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, (std::vector<std::string>{"via-listener"}));
}

TEST_F(Listener, TransportOffClosesUnreadAndUnanswered) {
  AppPreferences off;
  off.enable_ble_transport = false;
  // The listener is already running when the switch is saved, so the setting has to be read for
  // each connection and not just at startup.
  ASSERT_TRUE(save_preferences_file(off, b.path / "config.json").ok());
  put_clip(a(), "never", 7, "hello");
  // Gives B a clip it could answer with, so silence cannot be explained by an empty vault.
  put_clip(b.path, "b-own", 3, "b");
  const int fd = connect_client();
  (void)write_length_prefixed_frames(fd, encode_ble_clip_frames(a(), std::nullopt, {}));
  EXPECT_TRUE(closed_unanswered(fd));
  ::close(fd);
  wait_idle();
  EXPECT_FALSE(holds(b.path, "never"));
}

TEST(RfcommAddress, ParsesSixHexFields) {
  // Outer blanks are trimmed and the fields are stored last first. One-digit fields are accepted,
  // as the next case shows.
  EXPECT_EQ(parse_bluetooth_address(" aa:bb:cc:dd:ee:0f "), (BtAddress{0x0f, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}));
  EXPECT_EQ(parse_bluetooth_address("1:2:3:4:5:6"), (BtAddress{6, 5, 4, 3, 2, 1}));
  // Covers too few and too many fields, an empty field, a digit that is not hex, a value past FF,
  // empty input, a trailing colon and a sign.
  for (const char* bad : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "AA::CC:DD:EE:FF", "AA:BB:CC:DD:EE:GG",
                          "AA:BB:CC:DD:EE:100", "", "AA:BB:CC:DD:EE:FF:", "+A:BB:CC:DD:EE:FF"})
    EXPECT_FALSE(parse_bluetooth_address(bad)) << bad;
  const auto sa = rfcomm_socket_address(*parse_bluetooth_address("AA:BB:CC:DD:EE:FF"), 27);
  // The first two bytes are the address family, low byte first; 31 is AF_BLUETOOTH on Linux. The
  // six address bytes follow in reversed order, then the channel.
  EXPECT_EQ(sa[0] | (sa[1] << 8), 31);
  EXPECT_EQ(std::string(sa.begin() + 2, sa.begin() + 8), "\xff\xee\xdd\xcc\xbb\xaa");
  EXPECT_EQ(sa[8], 27);
}

TEST(RfcommAddress, NoBluetoothSocketsHere) {
  // This machine kind has no AF_BLUETOOTH; where it does, skip.
  auto l = system_rfcomm_sockets().listen();
  if (l) {
    ::close(*l);
    GTEST_SKIP() << "this kernel has Bluetooth sockets";
  }
  EXPECT_EQ(l.error().os_code, EAFNOSUPPORT);
}

}  // namespace
}  // namespace qf::bluetooth
