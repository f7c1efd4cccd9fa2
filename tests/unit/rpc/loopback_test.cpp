// Our client against our server over loopback TCP.

#include <gtest/gtest.h>

#include "tests/unit/rpc/test_service.hpp"

namespace qf::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

// Requests are named variables: GCC 12 mishandles braced temporaries inside a
// co_await expression.

// ASSERT_* cannot leave a coroutine.
#define CO_ASSERT(cond)                       \
  if (!(cond)) {                              \
    ADD_FAILURE();                            \
    co_return;                                \
  }
using testing::TestServer;

// Passed for both directions where a test moves more than the default 4 MiB limit allows or reads
// a long stream.
constexpr size_t k256MiB = 268435456;

// Opens a channel with a fixed 800 ms to connect and wraps it in a client handle. The address is
// taken by value, so the coroutine frame owns it while it is suspended. A failed open is thrown,
// which lets the tests use the result without a check.
asio::awaitable<ClipboardMeshClient> connect(std::string address, std::chrono::milliseconds request_timeout = 2000ms,
                                             std::optional<size_t> max_response = std::nullopt,
                                             std::optional<size_t> max_request = std::nullopt) {
  auto ch = co_await open_channel(co_await asio::this_coro::executor, address, 800ms, request_timeout);
  if (!ch.ok()) throw std::runtime_error(ch.error().message);
  co_return ClipboardMeshClient{*ch, max_response, max_request};
}

// Calls each method once and revocation twice, and checks values that the handlers copy from
// request to answer. Most failures are recorded without leaving, so one broken method does not
// hide the others.
TEST(RpcLoopback, AllSixMethodsReachTheirHandlers) {
  Runtime rt;
  TestServer server(rt);
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(server.address());

    ClipAnnouncement ann;
    ann.metadata = ClipMetadata{};
    ann.metadata->clip_id = "c1";
    // Built apart: GCC 12 cannot take a braced list of literals inside co_await.
    Metadata ann_md{{"x-quillfern-endpoint", "127.0.0.1:5288"}, {"x-quillfern-node-id", "me"}};
    auto ack = co_await call_announce_clip(client, ann, ann_md);
    // The status is read only for a failed call, since a successful result holds a message in its
    // place.
    EXPECT_TRUE(ack.ok()) << (ack.ok() ? "" : ack.status().message);
    if (ack.ok()) {
      EXPECT_EQ(ack.message().clip_id, "c1");
      EXPECT_TRUE(ack.message().accepted);
      EXPECT_EQ(ack.message().rejection_reason, "node=me");
    }

    ClipRevocation rev_req{"c1", "me", 5, ""};

    auto rev = co_await call_revoke_clip(client, rev_req);
    EXPECT_TRUE(rev.ok() && rev.message().purged && rev.message().clip_id == "c1");
    ClipRevocation denied_req{"deny", "", 0, ""};
    auto denied = co_await call_revoke_clip(client, denied_req);
    EXPECT_FALSE(denied.ok());
    if (!denied.ok()) {
      EXPECT_EQ(denied.status().code, StatusCode::PermissionDenied);
      EXPECT_EQ(denied.status().message, "Untrusted or revoked peer");
    }

    PairingRequest pair_req{"cand", "QuillFern x|host=h", "", 123456, "linux-x64", "0.13.0", ""};

    auto pair = co_await call_initiate_pairing(client, pair_req);
    EXPECT_TRUE(pair.ok() && pair.message().accepted);
    if (pair.ok()) {
      EXPECT_EQ(pair.message().certificate_der, "QuillFern x|host=h");
      // The token from the first answer opens the second step, and the expected mesh id shows that
      // the handler received it.
      PairingConfirmation confirm_req{pair.message().session_token, 123456, ""};
      auto confirm = co_await call_confirm_pairing(client, confirm_req);
      EXPECT_TRUE(confirm.ok() && confirm.message().success);
      if (confirm.ok()) {
      EXPECT_EQ(confirm.message().assigned_mesh_id, "session-cand");
    }
    }

    Metadata sync_md{{"x-quillfern-have-prefixes", "abc,def"}};
    SyncRequest sync_req{"default"};
    auto sync = co_await call_sync_clips(client, sync_req, sync_md);
    EXPECT_TRUE(sync.ok());
    if (sync.ok()) {
      EXPECT_EQ(sync.message().mesh_id, "id-of-default");
      // Leaves the coroutine when the size is wrong, because the lines below index the first
      // element.
      CO_ASSERT(sync.message().peers.size() == 1u);
      EXPECT_EQ(sync.message().peers[0].host, "127.0.0.1");
      EXPECT_NE(sync.message().peers[0].port, 0u);
      // The prefixes sent as request metadata come back in this field, so it shows what the
      // handler saw.
      EXPECT_EQ(sync.message().peers[0].cert_fingerprint, "abc,def");
      CO_ASSERT(sync.message().clips.size() == 1u);
      EXPECT_EQ(sync.message().clips[0].metadata->mime_types.size(), 2u);
      const auto& md = sync.response().metadata;
      EXPECT_EQ(*find_metadata(md, "x-quillfern-platform"), "linux-x64");
      EXPECT_EQ(*find_metadata(md, "x-quillfern-have-prefixes"), "none");
      EXPECT_EQ(find_metadata(md, "x-bad"), nullptr);  // not sendable, left out
      // A response with a message sends grpc-status in its trailers. Finding it here shows that
      // the trailers are joined to the headers in one list.
      EXPECT_EQ(*find_metadata(md, "grpc-status"), "0");
    }

    PayloadRequest pulled_req{"chunks:3:10", 0};

    auto pulled = co_await call_pull_payload(client, pulled_req);
    EXPECT_TRUE(pulled.ok());
    if (pulled.ok()) {
      EXPECT_EQ(*find_metadata(pulled.response().metadata, "x-stream"), "yes");
      std::vector<uint64_t> indexes;
      // A good end of the stream is an empty item and not an Ok status, so each item seen here
      // must be a chunk.
      for (;;) {
        auto item = co_await pulled.message().next();
        if (!item) break;
        EXPECT_TRUE(std::holds_alternative<PayloadChunk>(*item));
        if (auto* c = std::get_if<PayloadChunk>(&*item)) indexes.push_back(c->chunk_index);
      }
      // Compares the list as a whole, which checks the order and that no chunk is missing or
      // doubled.
      EXPECT_EQ(indexes, (std::vector<uint64_t>{0, 1, 2}));
    }
  }());
  // One call each for announce, initiate, confirm, sync and pull, plus two revocations, makes 7.
  // The refused revocation counts as well, because its handler ran.
  EXPECT_EQ(server.counters->calls.load(), 7);
}

// Starts twenty calls on one connection, the first of them slow, and measures how long the other
// nineteen take.
TEST(RpcLoopback, CallsRunSideBySideOnOneChannel) {
  Runtime rt;
  TestServer server(rt);
  auto client = rt.run(connect(server.address()));
  // One slow call does not hold up the quick ones beside it.
  std::vector<std::future<bool>> calls;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    // The lambda is handed over uncalled, so co_spawn keeps it alive for as long as its coroutine
    // runs. The client and the index are captured by value because the loop goes on before the
    // call has finished.
    calls.push_back(asio::co_spawn(
        rt.io(),
        [client, i]() -> asio::awaitable<bool> {
          SyncRequest req{i == 0 ? "slow" : "mesh-" + std::to_string(i)};
          auto r = co_await call_sync_clips(client, req);
          co_return r.ok() && r.message().mesh_id == "id-of-" + req.mesh;
        },
        asio::use_future));
  }
  // The quick calls are collected from index 1 and the clock is read before the slow one is waited
  // for. Taking calls[0] first would add its delay to the measured time.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_TRUE(calls[i].get()) << i;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(calls[0].get());
}

// Checks a failure given in place of an answer and one given at the end of a stream. In both, code
// and text must be those of the handler.
TEST(RpcLoopback, HandlerStatusesArriveUnchanged) {
  Runtime rt;
  TestServer server(rt);
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(server.address());
    SyncRequest st_req{"status"};
    auto st = co_await call_sync_clips(client, st_req);
    EXPECT_FALSE(st.ok());
    if (!st.ok()) {
      EXPECT_EQ(st.status().code, StatusCode::InvalidArgument);
      EXPECT_EQ(st.status().message, "bad mesh \xc3\xbc 100%");
      // Metadata that the handler attached to its error is kept on the status, so callers can read
      // it without a message.
      EXPECT_EQ(*find_metadata(st.status().metadata, "x-quillfern-why"), "test");
    }
    // A stream that ends with a status delivers the chunks before it.
    PayloadRequest pulled_req{"chunks:2:4:fail", 0};
    auto pulled = co_await call_pull_payload(client, pulled_req);
    // The call is ok although the stream will fail: the error comes after the chunks and is
    // delivered as an item.
    EXPECT_TRUE(pulled.ok());
    if (pulled.ok()) {
      int chunks = 0;
      std::optional<RpcStatus> end;
      for (;;) {
        auto item = co_await pulled.message().next();
        if (!item) break;
        if (std::holds_alternative<PayloadChunk>(*item)) ++chunks;
        else end = std::get<RpcStatus>(*item);
      }
      EXPECT_EQ(chunks, 2);
      CO_ASSERT(end);
      EXPECT_EQ(end->code, StatusCode::DataLoss);
      EXPECT_EQ(end->message, "gone");
    }
  }());
}

TEST(RpcLoopback, RequestTimeOutGivesCancelled) {
  Runtime rt;
  TestServer server(rt);
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(server.address(), 150ms);
    const auto start = std::chrono::steady_clock::now();
    SyncRequest slow_req{"slow"};
    auto slow = co_await call_sync_clips(client, slow_req);
    // The bound is three times the 150 ms limit, which leaves room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_FALSE(slow.ok());
    if (!slow.ok()) {
      EXPECT_EQ(slow.status().code, StatusCode::Cancelled);
      EXPECT_EQ(slow.status().message, "Timeout expired");
    }
    PayloadRequest pull_req{"slow", 0};
    // No answer has begun when the time runs out, so the call itself fails and there is no stream
    // to read from.
    auto pull = co_await call_pull_payload(client, pull_req);
    EXPECT_FALSE(pull.ok());
    if (!pull.ok()) {
      EXPECT_EQ(pull.status().message, "Timeout expired");
    }
    // The channel still works afterwards.
    SyncRequest ok_req{"default"};
    auto ok = co_await call_sync_clips(client, ok_req);
    EXPECT_TRUE(ok.ok());
  }());
}

// The limit is checked by the receiver for a response and by the sender for a request. The same 5
// MiB chunk is pulled through a handle with default limits and through one with 256 MiB.
TEST(RpcLoopback, MessageLimitsOnBothSides) {
  Runtime rt;
  TestServer server(rt);
  rt.run([&]() -> asio::awaitable<void> {
    // 5 MiB in one message: above the default 4 MiB, inside 256 MiB.
    const std::string id = "chunks:1:" + std::to_string(5 * 1024 * 1024);
    auto plain = co_await connect(server.address());
    PayloadRequest refused_req{id, 0};
    // This succeeds although the message will be refused, because its size is known only when the
    // first item is read.
    auto refused = co_await call_pull_payload(plain, refused_req);
    EXPECT_TRUE(refused.ok());
    if (refused.ok()) {
      auto item = co_await refused.message().next();
      EXPECT_TRUE(item && std::holds_alternative<RpcStatus>(*item));
      if (item && std::holds_alternative<RpcStatus>(*item)) {
        const auto& st = std::get<RpcStatus>(*item);
        EXPECT_EQ(st.code, StatusCode::OutOfRange);
        // The size counts the encoded message with its other fields, 25 bytes more than the data.
        // The 5-byte frame prefix is not included.
        EXPECT_EQ(st.message, "Error, message length too large: found 5242905 bytes, the limit is: 4194304 bytes");
      }
    }
    auto roomy = co_await connect(server.address(), 5000ms, k256MiB, k256MiB);
    PayloadRequest accepted_req{id, 0};
    auto accepted = co_await call_pull_payload(roomy, accepted_req);
    EXPECT_TRUE(accepted.ok());
    if (accepted.ok()) {
      auto item = co_await accepted.message().next();
      EXPECT_TRUE(item && std::holds_alternative<PayloadChunk>(*item));
      if (item && std::holds_alternative<PayloadChunk>(*item)) {
        EXPECT_EQ(std::get<PayloadChunk>(*item).chunk_ciphertext.size(), 5u * 1024 * 1024);
      }
      // After its only chunk a good stream gives an empty item.
      EXPECT_FALSE(co_await accepted.message().next());
    }
    // A request above the handle's own limit is not sent.
    auto small = co_await connect(server.address(), 2000ms, std::nullopt, 8);
    SyncRequest too_big_req{"a-long-mesh-name"};
    auto too_big = co_await call_sync_clips(small, too_big_req);
    EXPECT_FALSE(too_big.ok());
    if (!too_big.ok()) {
      // The name has 16 characters, and its tag and length add one byte each, which makes 18.
      EXPECT_EQ(too_big.status().message, "Error, message length too large: found 18 bytes, the limit is: 8 bytes");
    }
  }());
  // Only the two pulls reached a handler. The oversized request was stopped on our side, so it is
  // not counted.
  EXPECT_EQ(server.counters->calls.load(), 2);
}

TEST(RpcLoopback, MetadataOutsidePrintableAsciiIsLeftOut) {
  Runtime rt;
  TestServer server(rt);
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(server.address());
    ClipAnnouncement ann;
    ann.metadata = ClipMetadata{};
    // The last value needs its explicit length, or the string would end before the zero byte.
    const std::vector<std::string> bad_values{"a\nb", "tab\there", "caf\xc3\xa9", std::string("nul\0", 4)};
    for (const std::string& bad : bad_values) {
      // An entry that cannot be sent is dropped and the call goes on without it. The handler then
      // answers "no node", which is how the test tells a dropped value from a changed one.
      Metadata md{{"x-quillfern-node-id", bad}};
      auto ack = co_await call_announce_clip(client, ann, md);
      EXPECT_TRUE(ack.ok());
      if (ack.ok()) {
      EXPECT_EQ(ack.message().rejection_reason, "no node");
    }
    }
  }());
}

// Reads a few chunks of a very long stream, drops it, and checks through the shared counter that
// the server stops producing while the connection stays in use.
TEST(RpcLoopback, DroppedStreamStopsTheProducer) {
  Runtime rt;
  TestServer server(rt);
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(server.address(), 2000ms, k256MiB, k256MiB);
    {
      // This asks for 100000 * 65536 bytes, about 6.5 GB, so the stream cannot simply finish while
      // the test runs. The inner block destroys the result early but leaves the client alive.
      PayloadRequest pulled_req{"chunks:100000:65536", 0};
      auto pulled = co_await call_pull_payload(client, pulled_req);
      EXPECT_TRUE(pulled.ok());
      if (pulled.ok()) {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await pulled.message().next());
      }
    }
    // The reset reaches the server in its own time on a loaded machine: wait
    // (with a bound) until production has stopped, then check it stays so.
    int produced = server.counters->chunks_produced.load();
    // Two equal readings 300 ms apart count as stopped. After 10 s the loop gives up, and the
    // comparison below then fails if chunks are still being made.
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      co_await testing::sleep_for(300ms);
      const int now = server.counters->chunks_produced.load();
      if (now == produced) break;
      produced = now;
    }
    co_await testing::sleep_for(300ms);
    EXPECT_EQ(server.counters->chunks_produced.load(), produced);
    // Flow control kept the producer close to the reader.
    EXPECT_LT(produced, 300);
    // Dropping one stream must not harm the connection, so another call is made on the same
    // client.
    SyncRequest ok_req{"default"};
    auto ok = co_await call_sync_clips(client, ok_req);
    EXPECT_TRUE(ok.ok());
  }());
}

// Replaces two handlers, one that would finish only if nobody cancelled it and one that throws. It
// then drops a whole connection in the middle of a stream and checks that production ends.
TEST(RpcLoopback, ClientGoingAwayCancelsTheCallOnTheServer) {
  Runtime rt;
  auto reached_end = std::make_shared<std::atomic<int>>(0);
  auto counters = std::make_shared<testing::Counters>();
  ClipboardMeshHandlers h = testing::test_handlers(counters);
  // The counter goes up only if the handler outlives its 400 ms sleep. The client gives up after
  // 100 ms, so the count stays 0 when the reset cancels the handler. The counter is shared by
  // value because the coroutine may still hold it when the test body has moved on.
  h.sync_clips = [reached_end](RpcRequest<SyncRequest>) -> asio::awaitable<CallResult<SyncResponse>> {
    co_await testing::sleep_for(400ms);
    ++*reached_end;
    co_return RpcResponse<SyncResponse>{SyncResponse{}, {}};
  };
  // The co_return after the throw is never reached, but it makes this lambda a coroutine. Without
  // it the body would be a plain function that throws while it is being called and not while it is
  // awaited.
  h.revoke_clip = [](RpcRequest<ClipRevocation>) -> asio::awaitable<CallResult<RevocationAck>> {
    throw std::runtime_error("boom");
    co_return RpcResponse<RevocationAck>{RevocationAck{}, {}};
  };
  ClipboardMeshServer cfg;
  cfg.handlers = std::make_shared<const ClipboardMeshHandlers>(h);
  TestServer server(rt, cfg);
  rt.run([&]() -> asio::awaitable<void> {
    {
      // The client gives up after 100 ms and resets its stream.
      auto client = co_await connect(server.address(), 100ms);
      SyncRequest req{"default"};
      auto r = co_await call_sync_clips(client, req);
      EXPECT_FALSE(r.ok());
      ClipRevocation rev{"x", "", 0, ""};
      auto thrown = co_await call_revoke_clip(client, rev);
      EXPECT_FALSE(thrown.ok());
      if (!thrown.ok()) {
        EXPECT_EQ(thrown.status().code, StatusCode::Unknown);
        // The client sees a fixed text and not "boom", so the exception's own message stays on the
        // server.
        EXPECT_EQ(thrown.status().message, "handler failed");
      }
    }
    {
      // The whole connection goes away in the middle of a stream.
      auto client = co_await connect(server.address(), 2000ms, k256MiB, k256MiB);
      PayloadRequest req{"chunks:100000:65536", 0};
      auto pulled = co_await call_pull_payload(client, req);
      EXPECT_TRUE(pulled.ok());
      if (pulled.ok()) {
        EXPECT_TRUE(co_await pulled.message().next());
      }
    }
    // Longer than the handler's 400 ms, so a handler that was not cancelled would have raised its
    // counter by now.
    co_await testing::sleep_for(600ms);
  }());
  EXPECT_EQ(reached_end->load(), 0);
  const int produced = counters->chunks_produced.load();
  EXPECT_LT(produced, 300);
  std::this_thread::sleep_for(200ms);
  // The same reading 200 ms later shows that the producer has stopped and is not merely slow.
  EXPECT_EQ(counters->chunks_produced.load(), produced);
}

// Opening the channel works, since the peer does accept the connection. That the connection is
// dead shows only when a call is made.
TEST(RpcLoopback, ACallOnADeadChannelIsNotReady) {
  Runtime rt;
  // A peer that takes the connection and closes it at once.
  asio::ip::tcp::acceptor closer(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // Takes a single connection. The handler owns the accepted socket and closes it at once.
  closer.async_accept([](std::error_code ec, asio::ip::tcp::socket s) {
    if (!ec) s.close();
  });
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(channel_address("127.0.0.1", closer.local_endpoint().port()));
    // Gives the peer's close time to arrive before the call is made.
    co_await testing::sleep_for(100ms);
    SyncRequest req{"default"};
    auto r = co_await call_sync_clips(client, req);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.status().code, StatusCode::Unknown);
      // Whether the peer's close arrives as an end of stream or as a reset
      // (our preface reached a socket it no longer reads) is up to timing.
      EXPECT_TRUE(r.status().message == "Service was not ready: connection closed by peer" ||
                  r.status().message == "Service was not ready: Connection reset by peer")
          << r.status().message;
    }
  }());
  std::promise<void> closed;
  // The acceptor is closed on the Runtime's io context, where its handler runs, and not from the
  // test's thread. The wait below is needed because the posted lambda uses locals by reference.
  asio::post(rt.io(), [&] {
    std::error_code ignored;
    closer.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

TEST(RpcLoopback, UnreachablePeersFailAtOpen) {
  Runtime rt;
  uint16_t closed_port;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
    // block, so nobody listens on that port when it is dialled.
    asio::ip::tcp::acceptor a(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto refused = co_await open_channel(ex, channel_address("127.0.0.1", closed_port), 800ms, 1000ms);
    EXPECT_FALSE(refused.ok());
    // In order: no scheme, no port, a port above 65535, an IPv6 address without brackets, and a
    // bracket that is not closed. Each must fail with the address quoted as it was given.
    for (const char* bad : {"127.0.0.1:5288", "http://127.0.0.1", "http://127.0.0.1:99999", "http://::1:5288", "http://[::1:5288"}) {
      auto r = co_await open_channel(ex, bad, 800ms, 1000ms);
      EXPECT_FALSE(r.ok()) << bad;
      if (!r.ok()) {
      EXPECT_EQ(r.error().message, std::string("Invalid peer address '") + bad + "'");
    }
    }
  }());
  // An address that contains colons is put in brackets, so its last colon is not taken for the
  // port's. The next line shows that a zone such as %eth0 is kept unescaped.
  EXPECT_EQ(channel_address("::1", 5288), "http://[::1]:5288");
  EXPECT_EQ(channel_address("fe80::1%eth0", 1), "http://[fe80::1%eth0]:1");
  EXPECT_EQ(channel_address("10.0.0.2", 5288), "http://10.0.0.2:5288");
  EXPECT_EQ(channel_address("host.local", 5288), "http://host.local:5288");
}

TEST(RpcLoopback, ConnectTimeOutWhenNobodyAnswers) {
  Runtime rt;
  // A listener whose queue is full: further SYNs go unanswered.
  asio::ip::tcp::acceptor full(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  std::vector<asio::ip::tcp::socket> fillers;
  // These connections are never accepted, so they use up the queue. Their results are ignored, as
  // some may stay pending for the whole test.
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(rt.io());
    fillers.back().async_connect(full.local_endpoint(), [](std::error_code) {});
  }
  std::this_thread::sleep_for(50ms);
  const auto address = channel_address("127.0.0.1", full.local_endpoint().port());
  const auto start = std::chrono::steady_clock::now();
  auto r = rt.run([&]() -> asio::awaitable<Result<Channel>> {
    co_return co_await open_channel(co_await asio::this_coro::executor, address, 200ms, 1000ms);
  }());
  // The bound lies below the 1000 ms request limit, so it shows that the 200 ms connect limit
  // ended the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Connection to 127.0.0.1:" + std::to_string(full.local_endpoint().port()) + " timed out after 200 ms");
  std::promise<void> closed;
  // The fillers may still have connects pending on the io context, so they are destroyed there,
  // and the test waits for that before its locals go away.
  asio::post(rt.io(), [&] {
    fillers.clear();
    closed.set_value();
  });
  closed.get_future().wait();
}

TEST(RpcLoopback, Ipv6LoopbackWorks) {
  Runtime rt;
  asio::ip::tcp::acceptor acceptor(rt.io());
  std::error_code ec;
  // The acceptor is opened and bound by hand with error codes, so a machine without IPv6 skips the
  // test where the shorter constructor would throw.
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback";
  acceptor.listen();
  auto counters = std::make_shared<testing::Counters>();
  ClipboardMeshServer srv;
  srv.handlers = std::make_shared<const ClipboardMeshHandlers>(testing::test_handlers(counters));
  // The accept loop and the close at the end share a strand (see TestServer).
  auto listener = asio::make_strand(rt.io());
  // The loop runs detached and works on the local acceptor, so it has to be ended by the close
  // below before this function returns.
  asio::co_spawn(listener, serve_clipboard_mesh_listener(acceptor, srv), asio::detached);
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(channel_address("::1", acceptor.local_endpoint().port()));
    SyncRequest r_req{"default"};
    auto r = co_await call_sync_clips(client, r_req);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(r.message().peers[0].host, "::1");
    }
  }());
  std::promise<void> closed;
  // Posting to the same strand keeps the close from running at the same time as the accept loop.
  // Waiting on the promise keeps the captured locals alive until it is done.
  asio::post(listener, [&] {
    std::error_code ignored;
    acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

// Puts two clients on one server: a raw socket that never answers a PING, and our own client,
// which does. Only the first may be disconnected.
TEST(RpcLoopback, KeepAliveClosesASilentPeerButNotALiveOne) {
  Runtime rt;
  ClipboardMeshServer cfg;
  // A silent peer is given up about 200 + 100 ms after it falls quiet, well within the 800 ms
  // pause below.
  cfg.keepalive_interval = 200ms;
  cfg.keepalive_timeout = 100ms;
  TestServer server(rt, [&] {
    auto counters = std::make_shared<testing::Counters>();
    cfg.handlers = std::make_shared<const ClipboardMeshHandlers>(testing::test_handlers(counters));
    return cfg;
  }());
  // A peer that sends the preface and then never reads: no PING answer.
  asio::ip::tcp::socket raw(rt.io());
  raw.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // The fixed HTTP/2 client preface, followed by an empty SETTINGS frame: length 0, type 4, no
  // flags, stream 0. The frame needs its explicit length of 9 because it begins with zero bytes.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  asio::write(raw, asio::buffer(preface));
  rt.run([&]() -> asio::awaitable<void> {
    auto client = co_await connect(server.address());
    co_await testing::sleep_for(800ms);
    // Our client answers the PINGs, so its connection is still there.
    SyncRequest r_req{"default"};
    auto r = co_await call_sync_clips(client, r_req);
    EXPECT_TRUE(r.ok());
  }());
  // The raw peer's connection was closed: reading reaches the end.
  std::string sink;
  std::error_code ec;
  raw.non_blocking(false);
  // Reads until the connection ends. An end of file is expected, so a reset in its place would
  // fail the next line.
  asio::read(raw, asio::dynamic_buffer(sink), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // The four bytes are the start of a frame header, length 8 and type 6, which is a PING. It shows
  // that the server asked before it closed.
  EXPECT_NE(sink.find(std::string("\x00\x00\x08\x06", 4)), std::string::npos);  // a PING went out
}

}  // namespace
}  // namespace qf::rpc
