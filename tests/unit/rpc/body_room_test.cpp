// Room for request bodies: the budget's rules on their own, then the server
// with a raw HTTP/2 client (peers/hostile_h2.py) that sends exactly what the
// server's windows allow: a call refused on its head is answered before its
// body, a call over the budget gets no window until room frees, and the
// message limits hold at their edges.

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/rpc/python_peers.hpp"
#include "tests/unit/rpc/test_service.hpp"

namespace qf::rpc {
namespace {

using namespace std::chrono_literals;
using testing::kPeers;

TEST(RpcBodyBudget, RoomIsSharedPerConnectionAndPerServer) {
  // A server of 100 bytes, 60 per connection; a claim above 60 is large.
  auto budget = std::make_shared<BodyBudget>(100, 60);
  auto a = budget->open_account(), b = budget->open_account();
  int woken = 0;
  auto wake = [&] { ++woken; };
  auto a60 = budget->request(a, 60, wake);  // a whole share is still small
  auto a1 = budget->request(a, 1, wake);    // over a's share
  auto b40 = budget->request(b, 40, wake);  // another connection goes on
  auto b1 = budget->request(b, 1, wake);    // over the server's room
  auto b61 = budget->request(b, 61, wake);  // large: the one large place
  auto a200 = budget->request(a, 200, wake);
  EXPECT_TRUE(a60->granted() && b40->granted() && b61->granted());
  EXPECT_FALSE(a1->granted() || b1->granted() || a200->granted());
  EXPECT_EQ(budget->held(), 100u);
  EXPECT_EQ(woken, 0);

  a60.reset();
  EXPECT_TRUE(a1->granted() && b1->granted());
  EXPECT_EQ(woken, 2);
  b61.reset();
  EXPECT_TRUE(a200->granted());
  EXPECT_EQ(woken, 3);
  // A claim given up while it waits leaves the queue and holds nothing.
  auto b_wait = budget->request(b, 60, wake);
  EXPECT_FALSE(b_wait->granted());
  b_wait.reset();
  a1.reset();
  b1.reset();
  b40.reset();
  a200.reset();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_FALSE(budget->large_place_taken());
  EXPECT_EQ(woken, 3);
}

TEST(RpcBodyBudget, ASmallClaimDoesNotOvertakeOneWaitingForTheServersRoom) {
  auto budget = std::make_shared<BodyBudget>(100, 60);
  auto a = budget->open_account(), b = budget->open_account(), c = budget->open_account(),
       d = budget->open_account();
  auto a60 = budget->request(a, 60, {});
  auto b40 = budget->request(b, 40, {});
  auto c50 = budget->request(c, 50, {});
  auto d5 = budget->request(d, 5, {});
  b40.reset();  // 40 free: enough for d's 5, not for c's 50, which came first
  EXPECT_FALSE(c50->granted());
  EXPECT_FALSE(d5->granted());
  a60.reset();
  EXPECT_TRUE(c50->granted() && d5->granted());
}

// The test handlers, with an AnnounceClip that counts its calls and holds
// on to its request until `release` is set.
struct Held {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
};

ClipboardMeshServer server_with(std::shared_ptr<Held> held, std::shared_ptr<testing::Counters> counters,
                                std::shared_ptr<BodyBudget> budget) {
  ClipboardMeshHandlers h = testing::test_handlers(counters);
  h.announce_clip = [held](RpcRequest<ClipAnnouncement> r) -> asio::awaitable<CallResult<ClipAck>> {
    ++held->entered;
    while (!held->release) co_await testing::sleep_for(10ms);
    co_return RpcResponse<ClipAck>{ClipAck{r.message.metadata ? r.message.metadata->clip_id : "", true, ""}, {}};
  };
  // Refuses "stranger" on its head; SyncClips requests are capped at 1000.
  h.admit = [](CallHead head) -> asio::awaitable<CallAdmission> {
    CallAdmission a;
    const std::string* node = find_metadata(head.metadata, "x-quillfern-node-id");
    if (node && *node == "stranger") a.refusal = RpcStatus{StatusCode::PermissionDenied, "Untrusted or revoked peer", {}};
    if (head.path == kSyncClipsPath) a.max_message_size = 1000;
    co_return a;
  };
  ClipboardMeshServer cfg;
  cfg.handlers = std::make_shared<const ClipboardMeshHandlers>(std::move(h));
  cfg.body_budget = std::move(budget);
  cfg.request_body_timeout = 60s;
  return cfg;
}

// The python client's figures so far, as a JSON line.
std::string report(testing::Child& c) {
  c.write_line("report");
  return c.read_line();
}

int figure(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\": ");
  return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + name.size() + 4);
}

template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(RpcBodyRoom, ACallRefusedOnItsHeadIsAnsweredBeforeItsBody) {
  testing::Runtime rt;
  auto held = std::make_shared<Held>();
  auto budget = std::make_shared<BodyBudget>();
  testing::TestServer server(rt, server_with(held, std::make_shared<testing::Counters>(), budget));
  // Both send a head and 60,000 bytes of a message that announces 200 MiB.
  testing::Child stranger({"/usr/bin/python3", kPeers + "hostile_h2.py", std::to_string(server.port()), "stalled",
                           "stranger"});
  testing::Child friend_({"/usr/bin/python3", kPeers + "hostile_h2.py", std::to_string(server.port()), "stalled",
                          "friend"});
  EXPECT_EQ(stranger.read_line(), "sent 1");
  EXPECT_EQ(friend_.read_line(), "sent 1");
  EXPECT_TRUE(eventually([&] { return figure(report(stranger), "answered") == 1; }));
  // The friend's call was let in (it holds the large place) and waits for
  // the rest of its body, unanswered; nobody's handler ran.
  EXPECT_TRUE(eventually([&] { return budget->large_place_taken(); }));
  EXPECT_EQ(figure(report(friend_), "answered"), 0);
  EXPECT_EQ(held->entered, 0);
  held->release = true;
}

TEST(RpcBodyRoom, ACallOverTheBudgetGetsNoWindowUntilRoomFrees) {
  testing::Runtime rt;
  auto held = std::make_shared<Held>();
  // Room for one of the two 700,000-byte messages at a time.
  auto budget = std::make_shared<BodyBudget>(1 << 20, 1 << 20);
  testing::TestServer server(rt, server_with(held, std::make_shared<testing::Counters>(), budget));
  testing::Child client({"/usr/bin/python3", kPeers + "hostile_h2.py", std::to_string(server.port()), "bodies", "2",
                         "700000"});
  ASSERT_TRUE(eventually([&] { return held->entered == 1; }));
  // The first message is with its handler; the second got no more than the
  // window every stream starts with.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(held->entered, 1);
  EXPECT_EQ(budget->held(), 700000u);
  const int sent = figure(report(client), "body_sent");
  EXPECT_GE(sent, 700005);
  EXPECT_LE(sent, 700005 + 65536);  // the first message, and the window a stream starts with
  held->release = true;
  EXPECT_EQ(client.read_line(), "sent 2");
  EXPECT_TRUE(eventually([&] { return figure(report(client), "answered") == 2; }));
  EXPECT_EQ(held->entered, 2);
  EXPECT_TRUE(eventually([&] { return budget->held() == 0; }));
}

TEST(RpcBodyRoom, MessageLimitsHoldAtTheirEdges) {
  testing::Runtime rt;
  auto held = std::make_shared<Held>();
  auto counters = std::make_shared<testing::Counters>();
  testing::TestServer server(rt, server_with(held, counters, std::make_shared<BodyBudget>()));
  // The admitted limit of the first message (1000 for SyncClips here).
  rt.run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_channel(co_await asio::this_coro::executor, server.address(), 800ms, 5000ms);
    if (!ch.ok()) co_return;
    ClipboardMeshClient client{*ch, std::nullopt, std::nullopt};
    for (const size_t size : {1000u, 1001u}) {
      SyncRequest req{std::string(size - 3, 'm')};  // tag and a 2-byte length
      EXPECT_EQ(encoded_length(req), size);
      auto r = co_await call_sync_clips(client, req);
      if (size == 1000) {
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.status().message);
      } else {
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
          EXPECT_EQ(r.status().code, StatusCode::OutOfRange);
          EXPECT_EQ(r.status().message, "Error, message length too large: found 1001 bytes, the limit is: 1000 bytes");
        }
      }
    }
  }());
  EXPECT_EQ(counters->calls, 1);
  // A message after the first is read only to be dropped: 64 KiB at most.
  for (const int size : {200, 65536, 65537}) {
    const int before = counters->calls;
    testing::Child c({"/usr/bin/python3", kPeers + "hostile_h2.py", std::to_string(server.port()), "second",
                      std::to_string(size)});
    EXPECT_EQ(c.read_line(), "sent 1");
    EXPECT_TRUE(eventually([&] { return figure(report(c), "answered") == 1; })) << size;
    EXPECT_EQ(counters->calls - before, size <= 65536 ? 1 : 0) << size;
  }
}

}  // namespace
}  // namespace qf::rpc
