// A hostile HTTP/2 client (hand-built frames, peers/hostile_h2.py) against
// our server: whatever it does on its one connection, the server's memory
// stays bounded, a grpcio client on another connection is still answered
// at once, and the memory goes back once the attacker leaves.

#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <thread>

#include "tests/unit/rpc/python_peers.hpp"
#include "tests/unit/rpc/test_service.hpp"

namespace qf::rpc {
namespace {

using namespace std::chrono_literals;
using testing::kPeers;

// A line of /proc/self/status in MiB ("VmRSS:", "VmHWM:").
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  return 0;
}

struct AttackResult {
  double peak_mib = 0;
  double idle_mib = 0;
  double after_mib = 0;
  double slowest_ms = 0, median_ms = 0;
  std::string sent, stats;
};

AttackResult attack(const char* which, std::vector<std::string> args = {}) {
  // The allocator as the daemon's runtime sets it up (limit_allocator).
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  testing::Runtime rt;
  ClipboardMeshServer cfg;
  cfg.handlers = std::make_shared<const ClipboardMeshHandlers>(
      testing::test_handlers(std::make_shared<testing::Counters>()));
  cfg.request_body_timeout = 1000ms;
  testing::TestServer server(rt, cfg);
  AttackResult r;
  // Idle: the server has served a client once.
  rt.run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_channel(co_await asio::this_coro::executor, server.address(), 2000ms, 5000ms);
    if (!ch.ok()) co_return;
    ClipboardMeshClient client{*ch, std::nullopt, std::nullopt};
    SyncRequest req{"default"};
    for (int i = 0; i < 10; ++i) (void)co_await call_sync_clips(client, req);
  }());
  std::this_thread::sleep_for(100ms);
  r.idle_mib = status_mib("VmRSS:");
  {
    std::vector<std::string> argv{"/usr/bin/python3", kPeers + "hostile_h2.py", std::to_string(server.port()), which};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Child attacker(std::move(argv));
    // Meanwhile a well-behaved client on its own connection.
    const testing::Output latency = testing::run("/usr/bin/python3 " + kPeers + "grpc_client.py " +
                                                 testing::generated() + " " + std::to_string(server.port()) +
                                                 " latency");
    EXPECT_EQ(latency.status, 0) << latency.out;
    sscanf(latency.out.c_str(), "%lf %lf", &r.slowest_ms, &r.median_ms);
    r.sent = attacker.read_line();
    // Let the server take in all that was sent before the peak is read.
    std::this_thread::sleep_for(500ms);
    r.stats = attacker.finish();
  }
  r.peak_mib = status_mib("VmHWM:");
  // The connection ends on the server's side a moment after the attacker's.
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(100ms);
    r.after_mib = status_mib("VmRSS:");
  } while (r.after_mib > 2 * r.idle_mib && std::chrono::steady_clock::now() < until);
  std::printf("%s: idle %.1f MiB, peak %.1f MiB, after %.1f MiB; grpcio slowest %.1f ms, median %.1f ms; %s %s",
              which, r.idle_mib, r.peak_mib, r.after_mib, r.slowest_ms, r.median_ms, r.sent.c_str(),
              r.stats.c_str());
  return r;
}

void expect_bounded(const AttackResult& r) {
  EXPECT_LT(r.peak_mib, 64.0);
  EXPECT_LE(r.after_mib, 2 * r.idle_mib);
  // On a loaded machine single calls may stall; the typical one may not.
  EXPECT_LT(r.median_ms, 100.0);
  EXPECT_LT(r.slowest_ms, 2000.0);
}

TEST(RpcHostilePeer, BodilessStreamsAreRefusedBeyondTheLimit) {
  const AttackResult r = attack("bodiless");
  expect_bounded(r);
  EXPECT_EQ(r.sent, "sent 100000");
  // The server held at most 100 of them open (each answered once its body
  // time-out passed) and refused the rest, or gave up on the connection.
  int answered = -1, refused = -1;
  sscanf(r.stats.c_str(), "{\"refused\": %d, \"reset_other\": %*d, \"answered\": %d", &refused, &answered);
  EXPECT_LE(answered, 100) << r.stats;
  EXPECT_TRUE(refused > 0 || r.stats.find("\"closed\": true") != std::string::npos) << r.stats;
}

TEST(RpcHostilePeer, AmplifiedHeadersAreBounded) {
  const AttackResult r = attack("headers");
  expect_bounded(r);
  EXPECT_EQ(r.sent, "sent 1000");
}

TEST(RpcHostilePeer, UnreadAnswerStreamsAreBounded) {
  const AttackResult r = attack("unread");
  expect_bounded(r);
}

// 100 streams, each sending a 4 MiB request as fast as it is let: only what
// the connection's share of the body budget holds is in memory at a time
// (the server lets everything in: these handlers trust every caller).
TEST(RpcHostilePeer, RequestBodiesOfManyStreamsShareTheBudget) {
  const AttackResult r = attack("bodies", {"100", std::to_string(4 << 20)});
  expect_bounded(r);
  EXPECT_EQ(r.sent, "sent 100");
  int answered = -1;
  const auto at = r.stats.find("\"answered\": ");
  if (at != std::string::npos) answered = std::atoi(r.stats.c_str() + at + 12);
  EXPECT_EQ(answered, 100) << r.stats;
}

// A client that leaves its socket unread for a while and then reads it to
// the end: the server's writes wait on a full socket meanwhile, and every
// chunk must still arrive as it was made, although the test service's
// piece buffers are overwritten as soon as the server lets them go.
TEST(RpcHostilePeer, AnswersReadLateArriveIntact) {
  testing::Runtime rt;
  testing::TestServer server(rt);
  testing::Child reader({"/usr/bin/python3", kPeers + "hostile_h2.py", std::to_string(server.port()), "lateread", "6",
                         "24"});
  EXPECT_EQ(reader.read_line(), "sent 6");
  const std::string result = reader.read_line();
  EXPECT_NE(result.find("\"whole\": 6,"), std::string::npos) << result;
}

}  // namespace
}  // namespace qf::rpc
