// What a peer answers our calls: after its SETTINGS, whatever bytes a server
// sends back on the connection (frames, HPACK, gRPC framing, messages, in
// pieces of any size) reach a real client call and the readers a sync round
// puts behind it: SyncClips' answer metadata through read_response_metadata,
// a PullPayload stream through read_pull_stream (the round's pull) or
// read_all (a file range's pull), and the unary answers of announcements,
// revocations and pairing. Nothing may crash; what the readers keep holds
// to their rules; and once the peer hangs up, the call ends at once (the
// request time-out is a minute) and leaves no work behind.
//
// The process enters a network namespace of its own at start (loopback
// only): the client dials a listener of the harness on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/rpc/client.hpp"
#include "daemon/sync/round_steps.hpp"

namespace {

using namespace qf;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail(path);
  ::close(fd);
}

// A network namespace with only loopback, up: the listener and every
// connection of the run stay inside it.
void enter_private_network() {
  if (::geteuid() != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) fail("unshare(CLONE_NEWUSER)");
    write_proc("/proc/self/setgroups", "deny");
    write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)");
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("SIOCSIFFLAGS lo");
  ::close(s);
}

int listener = -1;
uint16_t listen_port = 0;

void open_listener() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("listener");
  listen_port = ntohs(a.sin_port);
}

void drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

bool trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  return !s.empty() && !space(s.front()) && !space(s.back());
}

// What read_response_metadata keeps: readable values without surrounding
// blanks, prefixes in lower case that hold no separator.
void check_round_metadata(const rpc::Metadata& md) {
  sync::Round r;
  r.peer_prefixes = {"left from before"};
  sync::read_response_metadata(r, md);
  for (const auto* v : {&r.peer_platform, &r.peer_version})
    if (*v && (!printable(**v) || !trimmed(**v))) fail("peer platform or version kept unreadable or untrimmed");
  for (const auto& p : r.peer_prefixes)
    if (!printable(p) || !trimmed(p) || p.find(',') != std::string::npos || p == "none" ||
        std::any_of(p.begin(), p.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      fail("peer prefix kept as it must not be");
  const bool mobile = r.peer_platform && (ascii_lower(*r.peer_platform).starts_with("android") ||
                                          ascii_lower(*r.peer_platform).starts_with("ios"));
  if (r.mobile_peer != mobile) fail("mobile peer told wrongly");
}

void check_status(const rpc::RpcStatus& st) {
  if (static_cast<int>(st.code) < 0 || static_cast<int>(st.code) > 16) fail("status code out of range");
}

constexpr size_t kPullCap = 48 * 1024;

asio::awaitable<void> call(int op) {
  auto ex = co_await asio::this_coro::executor;
  const rpc::ChannelSettings settings{std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), 64 * 1024,
                                      std::nullopt};
  // Plain HTTP/2: the answer readers are the same over TLS, and a handshake
  // per input would only slow the search down.
  auto client = co_await rpc::connect_clipboard_mesh(ex, "127.0.0.1", listen_port, std::nullopt, settings);
  if (!client) fail("no connection to the harness's listener");
  switch (op) {
    case 0: {
      rpc::SyncRequest req;
      req.mesh = "default";
      auto r = co_await rpc::call_sync_clips(*client, req, {{"x-quillfern-node-id", "fuzz-node"}});
      if (r.ok()) check_round_metadata(r.response().metadata);
      else check_status(r.status());
      break;
    }
    case 1: {
      // The round's pull: every chunk's bytes as handed over, against what
      // the reader gathered.
      rpc::PayloadRequest req;
      req.clip_id = "clip-1";
      auto started = co_await rpc::call_pull_payload(*client, req);
      if (!started.ok()) {
        check_status(started.status());
        break;
      }
      auto stream = std::make_shared<rpc::PayloadChunkStream>(std::move(started.response().message));
      auto handed = std::make_shared<std::string>();
      sync::PullNext next = [stream, handed](sync::PullTake take) {
        sync::PullTake seen = [handed, take](const rpc::PayloadChunk& c, std::string_view bytes) {
          if (handed->size() <= kPullCap) handed->append(bytes);
          take(c, bytes);
        };
        return stream->next(std::move(seen));
      };
      std::string reused(100, 'x');
      sync::PulledPayload out = co_await sync::read_pull_stream(std::move(next), kPullCap, std::move(reused));
      if (out.blob && out.over_cap) fail("a payload over the cap kept");
      if (out.blob && (out.blob->empty() || out.blob->size() > kPullCap)) fail("pulled payload empty or over the cap");
      if (out.blob && *out.blob != *handed) fail("pulled payload differs from the chunks' bytes");
      if (out.over_cap && handed->size() <= kPullCap) fail("over the cap with less than the cap received");
      break;
    }
    case 2: {
      // A file range's pull: each chunk's bytes in pieces, as many as its
      // head announced before the next head.
      rpc::PayloadRequest req;
      req.clip_id = "__range__/clip-1/0";
      auto started = co_await rpc::call_pull_payload(*client, req);
      if (!started.ok()) {
        check_status(started.status());
        break;
      }
      auto owed = std::make_shared<size_t>(0);
      auto heads = std::make_shared<unsigned>(0);
      rpc::ChunkReader reader;
      reader.begin = [owed, heads](const rpc::PayloadChunk&, size_t length) {
        if (*owed != 0) fail("a chunk began before the last one's bytes were all handed over");
        *owed = length;
        return ++*heads < 6;  // the reader stops some streams
      };
      reader.part = [owed](std::string_view bytes) {
        if (bytes.size() > *owed) fail("more bytes handed over than the chunk's head announced");
        *owed -= bytes.size();
      };
      auto end = co_await started.response().message.read_all(std::move(reader));
      if (end) check_status(*end);
      else if (*owed != 0) fail("a good end with a chunk's bytes missing");
      break;
    }
    case 3: {
      rpc::ClipAnnouncement a;
      a.metadata = rpc::ClipMetadata{};
      a.metadata->clip_id = "clip-1";
      auto r = co_await rpc::call_announce_clip(*client, a, {{"x-quillfern-node-id", "fuzz-node"}});
      if (!r.ok()) check_status(r.status());
      break;
    }
    case 4: {
      rpc::ClipRevocation rev;
      rev.clip_id = "clip-1";
      auto r = co_await rpc::call_revoke_clip(*client, rev);
      if (!r.ok()) check_status(r.status());
      break;
    }
    default: {
      rpc::PairingRequest p;
      p.candidate_node_id = "fuzz-node";
      auto r = co_await rpc::call_initiate_pairing(*client, p);
      if (!r.ok()) check_status(r.status());
      break;
    }
  }
}

// Runs handlers until none is ready; true when any ran.
bool settle(asio::io_context& io) {
  io.restart();
  return io.poll() > 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_private_network();
  open_listener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  if (size < 1) return 0;
  // The first byte: the call (low 3 bits), how the peer hangs up (bit 3),
  // the size of the pieces it writes (2 to the power of the rest).
  const int op = data[0] & 7;
  const bool reset = data[0] & 8;
  const size_t piece = size_t{1} << (data[0] >> 4);
  // Every server begins with its SETTINGS.
  std::string wire("\0\0\0\x04\0\0\0\0\0", 9);
  wire.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  bool ended = false;
  asio::co_spawn(io, call(op), [&](std::exception_ptr e) {
    if (e) fail("the call threw");
    ended = true;
  });

  int peer = -1;
  for (const auto give_up = Clock::now() + std::chrono::seconds(5); peer < 0;) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(1));
    peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer < 0 && Clock::now() > give_up) fail("the client did not connect within 5 s");
  }
  // The request goes out before any answer comes: frames for a stream the
  // client has not opened yet would be a different test.
  while (settle(io)) drain(peer);
  drain(peer);

  size_t sent = 0;
  for (;;) {
    bool wrote = false;
    if (sent < wire.size()) {
      const ssize_t n = ::write(peer, wire.data() + sent, std::min(piece, wire.size() - sent));
      if (n > 0) sent += static_cast<size_t>(n), wrote = true;
    }
    const bool ran = settle(io);
    drain(peer);
    if (ended || (!ran && !wrote)) break;
  }

  // The peer hangs up: a reset, or its end of the stream and then a reset
  // once the client has closed too (no TIME_WAIT left behind either way).
  const linger abort_close{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  if (reset) ::close(peer);
  else ::shutdown(peer, SHUT_WR);
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (!ended) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
    if (!reset) drain(peer);
    if (!ended && Clock::now() > give_up) fail("call still open 5 s after the peer hung up");
  }
  if (!reset) ::close(peer);
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (!io.stopped()) fail("work left behind 5 s after the call ended");
  return 0;
}
