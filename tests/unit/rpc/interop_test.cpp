// Against peers nobody here wrote: python-protobuf for the codec, Debian's
// grpcio as client and as server, curl and nghttp for raw HTTP/2.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "tests/unit/rpc/python_peers.hpp"
#include "tests/unit/rpc/test_service.hpp"

namespace qf::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;
using testing::TestServer;
using testing::generated;
using testing::kPeers;
using testing::Output;
using testing::run;
using testing::temp_dir;

// An ASSERT_* macro leaves its function with a plain return, which a coroutine may not contain.
// This one records the failure and leaves with co_return, so the lines after it may rely on the
// condition, for example before they read a result that must be ok.
#define CO_ASSERT(cond) \
  if (!(cond)) {        \
    ADD_FAILURE();      \
    co_return;          \
  }

// Gives two lower-case digits for each byte, high half first, and an empty string for empty input.
// The loop variable has to be unsigned: byte 0xff then gives index 15 twice and "ff", while a
// signed char would shift to a negative index.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement. A command
// started on the next line therefore reads the whole file. An existing file is replaced, and
// binary mode keeps each byte as given.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each case becomes one line of text, the message name and our encoding in hex. The Python peer
// gets all lines on its standard input, and its output must equal them exactly, so a difference in
// one byte of one message fails the final comparison.
TEST(RpcInterop, CodecMatchesPythonProtobuf) {
  std::vector<std::pair<std::string, std::string>> cases;
  cases.reserve(64);  // GCC 12 takes the first emplace into an empty vector for an out-of-bounds write
  ClipAnnouncement clip;
  clip.metadata = ClipMetadata{"id", "node@mesh", -5, {"text/plain", "", "x-qf-dims:1x1"}, 1 << 20, "", std::string(12, '\x07'), true, 86400};
  clip.preview_ciphertext = std::string("\x00\x01\xff", 3);
  clip.auth_tag = std::string(16, '\xee');
  cases.emplace_back("ClipAnnouncement", encode(clip));
  // Here the metadata is present with nothing but default values, which protobuf writes as a tag
  // and a zero length. The default ClipAnnouncement inside the next case leaves it unset, which
  // writes nothing. The two must stay distinct.
  cases.emplace_back("ClipAnnouncement", encode(ClipAnnouncement{ClipMetadata{}, "", ""}));
  cases.emplace_back("SyncResponse", encode(SyncResponse{{clip, ClipAnnouncement{}}, {PeerSyncEntry{"p", "h", 5288, "fp", true, 1700000000000, "linux-x64", "0.13.0"}, PeerSyncEntry{}}, "mid"}));
  // A length of 70000 is above 16383, the largest value that fits a two-byte varint, so the length
  // prefix takes three bytes here.
  cases.emplace_back("PayloadChunk", encode(PayloadChunk{"c", 3, 9, std::string(70000, 'z'), ""}));
  // The value needs 63 bits, so a codec that passes it through a 32-bit integer would lose it.
  cases.emplace_back("PayloadRequest", encode(PayloadRequest{"__binary__:manifest", (1ull << 62)}));
  cases.emplace_back("ClipRevocation", encode(ClipRevocation{"__control__:update", "n", 1, "sig"}));
  cases.emplace_back("RevocationAck", encode(RevocationAck{"x", true}));
  cases.emplace_back("PairingRequest", encode(PairingRequest{"cand", "QuillFern a (b)|host=h|port=5288", "", 4294967295u, "linux-x64", "0.13.0", std::string(32, '\x07')}));
  cases.emplace_back("PairingResponse", encode(PairingResponse{true, "h", "n|mesh=default", "", "session-ab", "linux-x64", "0.13.0", std::string(32, '\xf1')}));
  cases.emplace_back("PairingConfirmation", encode(PairingConfirmation{"s", 999999, std::string(32, '\x00'),
                                                                          std::string(99, '\x9f')}));
  cases.emplace_back("PairingAck", encode(PairingAck{true, "mesh:m", "e", std::string(32, 't'), std::string(60, '\x80'),
                                                        std::string(99, 'f')}));
  cases.emplace_back("SyncRequest", encode(SyncRequest{"default"}));
  cases.emplace_back("ClipAck", encode(ClipAck{"c", true, "r\xc3\xa9"}));
  const std::string dir = temp_dir();
  std::string input;
  // Hex keeps a case on one line, since the encoded bytes may themselves contain line feeds,
  // spaces and zeros.
  for (const auto& [name, bytes] : cases) input += name + " " + hex(bytes) + "\n";
  write_file(dir + "/in.txt", input);
  const Output o = run("/usr/bin/python3 " + kPeers + "codec_peer.py " + generated() + " < " + dir + "/in.txt");
  // The exit status is checked first, so a peer that failed shows its own output in place of a
  // long text difference.
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, input);
}

// Runs the Python client once for each group of checks, each time as a new process against the
// same server. The server must therefore outlast clients that have come and gone.
TEST(RpcInterop, GrpcioClientCallsOurServer) {
  Runtime rt;
  TestServer server(rt);
  for (const char* which : {"all", "deadlines", "big"}) {
    const Output o = run("/usr/bin/python3 " + kPeers + "grpc_client.py " + generated() + " " +
                         std::to_string(server.port()) + " " + which);
    EXPECT_EQ(o.status, 0) << which << ": " << o.out;
    // The whole output is compared, so an extra line from the client fails the test even when its
    // exit status is 0.
    EXPECT_EQ(o.out, "ok\n") << which;
  }
}

// The server gets a decoding limit of 4194304 bytes, which is 4 MiB, in place of its default. The
// configuration passed in brings its own handlers, whose counters nobody reads here, and the
// verdict is the client's exit status alone.
TEST(RpcInterop, GrpcioClientMeetsOurDecodingLimit) {
  Runtime rt;
  ClipboardMeshServer cfg;
  cfg.max_decoding_message_size = 4194304;
  cfg.handlers = std::make_shared<const ClipboardMeshHandlers>(testing::test_handlers(std::make_shared<testing::Counters>()));
  TestServer server(rt, cfg);
  const Output o = run("/usr/bin/python3 " + kPeers + "grpc_client.py " + generated() + " " +
                       std::to_string(server.port()) + " limited");
  EXPECT_EQ(o.status, 0) << o.out;
}

// A grpcio server in a child process; it prints its port first.
class PythonServer {
 public:
  // Starts the child and blocks until it has printed a line, so a constructed object already knows
  // its port. A null mode is turned into an empty argument, because a string cannot be built from
  // a null pointer.
  explicit PythonServer(const char* mode = nullptr)
      : child_({"/usr/bin/python3", kPeers + "grpc_server.py", generated(), mode ? mode : ""}) {
    // atoi gives 0 when the line does not start with a number, for example when the child ended
    // without printing. Port 0 thus stands for a server that did not start.
    port_ = static_cast<uint16_t>(std::atoi(child_.read_line().c_str()));
  }
  // Callers compare this with 0 before they connect.
  uint16_t port() const { return port_; }

 private:
  // Held by value, so the child's destructor runs with this object's. The tests declare the server
  // before their Runtime, which means the Runtime is destroyed first and the child after it.
  testing::Child child_;
  uint16_t port_ = 0;
};

// Walks through all six methods on one channel, then through the ways a call can fail. The Python
// server picks its behaviour from the request's own text, such as "deny" or "then-fail", and
// echoes parts of the request so the answers show what arrived.
TEST(RpcInterop, OurClientCallsGrpcioServer) {
  (void)generated();
  PythonServer py;
  ASSERT_NE(py.port(), 0);
  Runtime rt;
  // The coroutine reads its captures through the lambda object, which is a temporary that lives
  // until the end of this statement. That is long enough because run returns only after the
  // coroutine has finished.
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The first time is the limit for connecting, the second the limit for each request made on
    // the channel.
    auto ch = co_await open_channel(ex, channel_address("127.0.0.1", py.port()), 800ms, 3000ms);
    CO_ASSERT(ch.ok());
    // The two optional values are the largest response and the largest request this handle takes.
    // Without a value the response limit is 4 MiB, as the large pull further down shows.
    ClipboardMeshClient client{*ch, std::nullopt, std::nullopt};

    ClipAnnouncement ann;
    ann.metadata = ClipMetadata{};
    ann.metadata->clip_id = "a1";
    Metadata ann_md{{"x-quillfern-endpoint", "127.0.0.1:1"}, {"x-quillfern-node-id", "cpp"}};
    auto ack = co_await call_announce_clip(client, ann, ann_md);
    CO_ASSERT(ack.ok());
    EXPECT_EQ(ack.message().clip_id, "a1");
    // The reason repeats the node id from the request metadata, so this line checks that the
    // metadata arrived along with the message.
    EXPECT_EQ(ack.message().rejection_reason, "node=cpp");

    ClipRevocation deny{"deny", "", 0, ""};
    auto denied = co_await call_revoke_clip(client, deny);
    CO_ASSERT(!denied.ok());
    EXPECT_EQ(denied.status().code, StatusCode::PermissionDenied);
    EXPECT_EQ(denied.status().message, "Untrusted or revoked peer");
    ClipRevocation rev{"r1", "", 0, ""};
    auto revoked = co_await call_revoke_clip(client, rev);
    EXPECT_TRUE(revoked.ok() && revoked.message().purged);

    PairingRequest preq{"cand", "QuillFern", "", 123456, "linux-x64", "0.13.0", ""};
    auto pr = co_await call_initiate_pairing(client, preq);
    CO_ASSERT(pr.ok());
    EXPECT_TRUE(pr.message().accepted);
    // The token comes from the first answer and is handed back here. The mesh id "session-cand"
    // expected below is built from "cand" in the first request, so it shows that the token
    // survived both calls.
    PairingConfirmation conf{pr.message().session_token, 123456, ""};
    auto pa = co_await call_confirm_pairing(client, conf);
    CO_ASSERT(pa.ok());
    EXPECT_EQ(pa.message().assigned_mesh_id, "session-cand");

    SyncRequest sreq{"default"};
    Metadata sync_md{{"x-quillfern-have-prefixes", "none"}};
    auto sync = co_await call_sync_clips(client, sreq, sync_md);
    CO_ASSERT(sync.ok());
    EXPECT_EQ(sync.message().mesh_id, "py-default");
    // The fingerprint field carries the value of x-quillfern-have-prefixes back to us, which shows
    // what the server read from the metadata.
    EXPECT_EQ(sync.message().peers.at(0).cert_fingerprint, "none");
    // The empty second element has to be kept: in a repeated field an empty string is still an
    // entry.
    EXPECT_EQ(sync.message().clips.at(0).metadata->mime_types, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(*find_metadata(sync.response().metadata, "x-quillfern-platform"), "linux-x64");
    EXPECT_EQ(*find_metadata(sync.response().metadata, "x-trailer"), "t");

    // A message followed by an error status gives the status; a good end
    // without a message is an error of its own.
    SyncRequest then_fail{"then-fail"};
    auto tf = co_await call_sync_clips(client, then_fail);
    CO_ASSERT(!tf.ok());
    EXPECT_EQ(tf.status().code, StatusCode::Aborted);
    EXPECT_EQ(tf.status().message, "after the message");
    SyncRequest none{"none"};
    auto no_msg = co_await call_sync_clips(client, none);
    CO_ASSERT(!no_msg.ok());
    EXPECT_EQ(no_msg.status().code, StatusCode::Internal);
    EXPECT_EQ(no_msg.status().message, "Missing response message.");

    SyncRequest status_req{"status"};
    auto st = co_await call_sync_clips(client, status_req);
    CO_ASSERT(!st.ok());
    EXPECT_EQ(st.status().code, StatusCode::InvalidArgument);
    // The text has a two-byte UTF-8 character, spaces and a percent sign, so it is equal only if
    // the escaping used in the grpc-message header is undone correctly.
    EXPECT_EQ(st.status().message, "bad mesh \xc3\xbc 100%");

    // The id is an order to the server: three chunks of 100 bytes each, then an error status in
    // place of a good end.
    PayloadRequest pull_req{"chunks:3:100:fail", 0};
    auto pulled = co_await call_pull_payload(client, pull_req);
    CO_ASSERT(pulled.ok());
    int chunks = 0;
    std::optional<RpcStatus> end;
    // next gives a chunk, a final status, or nothing once the stream is over. The loop keeps
    // reading after a status, so it also checks that the end does follow it.
    for (;;) {
      auto item = co_await pulled.message().next();
      if (!item) break;
      if (std::holds_alternative<PayloadChunk>(*item)) ++chunks;
      else end = std::get<RpcStatus>(*item);
    }
    EXPECT_EQ(chunks, 3);
    CO_ASSERT(end);
    EXPECT_EQ(end->code, StatusCode::DataLoss);
    EXPECT_EQ(end->message, "gone");

    // 5 MiB in one message: refused by a handle without limits, taken by
    // one with the sync round's 256 MiB.
    PayloadRequest big{"chunks:1:5242880", 0};
    // The call itself succeeds, because the refusal comes only with the first message's length. It
    // is therefore delivered as a status by the first next.
    auto refused = co_await call_pull_payload(client, big);
    CO_ASSERT(refused.ok());
    auto item = co_await refused.message().next();
    CO_ASSERT(item && std::holds_alternative<RpcStatus>(*item));
    EXPECT_EQ(std::get<RpcStatus>(*item).code, StatusCode::OutOfRange);
    // The message is 25 bytes longer than its 5242880 bytes of data: 18 for the 16-character id
    // with tag and length, 2 for the chunk total, and 5 for the data's tag and four-byte length.
    // Chunk index 0 is a default and takes no bytes.
    EXPECT_EQ(std::get<RpcStatus>(*item).message,
              "Error, message length too large: found 5242905 bytes, the limit is: 4194304 bytes");
    // Limits belong to the handle and not to the channel, so a second handle on the same
    // connection can take what the first refused. The second value is needed for the 5 MiB request
    // at the end.
    ClipboardMeshClient roomy{*ch, 268435456, 268435456};
    auto accepted = co_await call_pull_payload(roomy, big);
    CO_ASSERT(accepted.ok());
    auto chunk = co_await accepted.message().next();
    CO_ASSERT(chunk && std::holds_alternative<PayloadChunk>(*chunk));
    EXPECT_EQ(std::get<PayloadChunk>(*chunk).chunk_ciphertext.size(), 5242880u);
    // And a 5 MiB request to a server that allows it.
    ClipAnnouncement big_ann;
    big_ann.preview_ciphertext = std::string(5242880, 'q');
    auto big_ack = co_await call_announce_clip(roomy, big_ann);
    EXPECT_TRUE(big_ack.ok());
  }());
}

// A server that compresses its answers although we never asked: every call
// ends with a message or a status, never as an empty success.
TEST(RpcInterop, CompressedAnswersAreNeverAnEmptySuccess) {
  (void)generated();
  PythonServer py("gzip");
  ASSERT_NE(py.port(), 0);
  Runtime rt;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = co_await open_channel(ex, channel_address("127.0.0.1", py.port()), 800ms, 3000ms);
    CO_ASSERT(ch.ok());
    ClipboardMeshClient client{*ch, std::nullopt, std::nullopt};
    // Counts the calls that ended with Unimplemented. A comparison adds 1 or 0, so a failure with
    // another code does not raise the count, and the last check then notices if no call was
    // refused that way.
    int refused = 0;
    SyncRequest sreq{"default"};
    auto sync = co_await call_sync_clips(client, sreq);
    if (sync.ok()) EXPECT_EQ(sync.message().mesh_id, "py-default");
    else refused += sync.status().code == StatusCode::Unimplemented;
    ClipRevocation rev{"r1", "", 0, ""};
    auto revoked = co_await call_revoke_clip(client, rev);
    if (revoked.ok()) EXPECT_EQ(revoked.message().clip_id, "r1");
    else refused += revoked.status().code == StatusCode::Unimplemented;
    PayloadRequest pull_req{"chunks:3:100", 0};
    auto pulled = co_await call_pull_payload(client, pull_req);
    int chunks = 0;
    std::optional<RpcStatus> end;
    // A refusal can come from the call itself or later from the stream. Both are brought into the
    // same variable, so that one check covers them.
    if (!pulled.ok()) {
      end = pulled.status();
    } else {
      while (auto item = co_await pulled.message().next()) {
        if (std::holds_alternative<PayloadChunk>(*item)) ++chunks;
        else end = std::get<RpcStatus>(*item);
      }
    }
    // Either all three chunks came or the stream ended with an error. Two chunks and then a silent
    // end, or two chunks and an Ok status, would be a lost message and fails.
    EXPECT_TRUE(chunks == 3 || (end && end->code != StatusCode::Ok)) << chunks;
    if (end) refused += end->code == StatusCode::Unimplemented;
    // grpcio compresses some of these (which ones is its choice); at least
    // one refusal shows the checks above had work to do.
    EXPECT_GE(refused, 1);
  }());
}

// The channel's request limit is 150 ms and the server is asked to be slow, so our own timer has
// to end the call. It gives Cancelled with a fixed text, and callers that look for a timeout must
// expect that code.
TEST(RpcInterop, OurDeadlineAgainstGrpcioServer) {
  (void)generated();
  PythonServer py;
  ASSERT_NE(py.port(), 0);
  Runtime rt;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = co_await open_channel(ex, channel_address("127.0.0.1", py.port()), 800ms, 150ms);
    CO_ASSERT(ch.ok());
    ClipboardMeshClient client{*ch, std::nullopt, std::nullopt};
    SyncRequest slow{"slow"};
    auto r = co_await call_sync_clips(client, slow);
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.status().code, StatusCode::Cancelled);
    EXPECT_EQ(r.status().message, "Timeout expired");
  }());
}

// Raw HTTP/2 against our server.
class RawHttp2 : public ::testing::Test {
 protected:
  // The order of these members matters: the server is built on the Runtime, so it must come after
  // it and be destroyed before it.
  Runtime rt;
  TestServer server{rt};
  std::string dir = temp_dir();

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
  // curl's header dump (head and trailers) and the body size.
  Output curl(const std::string& path, std::string_view body, const std::string& extra = "") {
    // The body goes through a file because it contains zero bytes, which a command line cannot
    // carry. The file is overwritten by each call, so calls in one test must follow one another.
    write_file(dir + "/body", body);
    // Headers and trailers go to standard output and the body to a file, so binary data never
    // mixes with the text that the tests search. The added last line reports the body size, and
    // --data-binary sends the file without changing it.
    return run("curl -s --http2-prior-knowledge -D - -o " + dir + "/out -w 'body=%{size_download}\\n' -X POST " +
               "-H 'content-type: application/grpc' -H 'te: trailers' " + extra + " --data-binary @" + dir +
               "/body '" + url(path) + "'");
  }
};

// Puts the gRPC prefix before a message: one flag byte, then the length in four bytes, high byte
// first. A 9-byte message gets 00 00 00 00 09. The flag is a parameter so that tests can build
// frames the server must refuse.
std::string framed(std::string_view msg, uint8_t flag = 0) {
  std::string f(1, static_cast<char>(flag));
  f += static_cast<char>((msg.size() >> 24) & 0xff);
  f += static_cast<char>((msg.size() >> 16) & 0xff);
  f += static_cast<char>((msg.size() >> 8) & 0xff);
  f += static_cast<char>(msg.size() & 0xff);
  f += msg;
  return f;
}

TEST_F(RawHttp2, UnknownPathsGetOneHeaderBlockWithStatus12) {
  for (const char* path : {"/quillfern.v1.ClipboardMesh/Nope", "/quillfern.v1.ClipboardMesh/syncClips",
                           "/quillfern.v1.ClipboardMesh/", "/other.Service/SyncClips", "/"}) {
    // The body is a valid SyncRequest, so the path is the only thing wrong with the call. One of
    // the paths differs from a real method just in the case of its first letter.
    const Output o = curl(path, framed(encode(SyncRequest{"default"})));
    EXPECT_NE(o.out.find("HTTP/2 200"), std::string::npos) << path << o.out;
    EXPECT_NE(o.out.find("content-type: application/grpc"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("grpc-status: 12"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("grpc-message"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("body=0"), std::string::npos) << o.out;
  }
  // nghttp shows the frames: one HEADERS that ends the stream, no DATA.
  const Output o = run("nghttp -nv '" + url("/quillfern.v1.ClipboardMesh/Nope") + "'");
  EXPECT_NE(o.out.find("recv HEADERS frame"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("END_STREAM | END_HEADERS"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("recv DATA frame"), std::string::npos) << o.out;
  // The server's windows: 64 KiB per stream until its call has room for its
  // message, 16 MiB for the connection.
  const size_t ours = o.out.find("recv SETTINGS frame");
  const std::string settings = o.out.substr(ours, o.out.find("[ ", ours) - ours);
  EXPECT_NE(settings.find("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):65536]"), std::string::npos) << settings;
  EXPECT_NE(settings.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos) << settings;
  // HTTP/2 starts a connection with a window of 65535 bytes, and only a WINDOW_UPDATE can raise
  // it. The increment is therefore 16777216 - 65535 = 16711681.
  EXPECT_NE(o.out.find("(window_size_increment=16711681)"), std::string::npos) << o.out;
  // All these requests must be answered before a handler is entered.
  EXPECT_EQ(server.counters->calls.load(), 0);
}

TEST_F(RawHttp2, ServerMadeStatusesAndTheirTexts) {
  const std::string sync = "/quillfern.v1.ClipboardMesh/SyncClips";
  const std::string good = framed(encode(SyncRequest{"default"}));
  struct Case {
    const char* what;
    std::string body;
    std::string extra;
    // A piece of curl's header dump. Where it holds line ends it also fixes the order of the
    // headers and that nothing stands between them.
    std::string expect;
  };
  // The two limit cases differ by one byte. Prefix 10 00 00 01 announces 268435457 bytes and is
  // refused without any data. Prefix 10 00 00 00 announces exactly 268435456, passes the limit,
  // and fails because only two bytes follow. Strings with zero bytes are given an explicit length,
  // or they would stop at the first one.
  const std::vector<Case> cases = {
      {"empty body", "", "", "grpc-status: 13\r\ngrpc-message: Missing%20request%20message."},
      {"gzip", good, "-H 'grpc-encoding: gzip'",
       "grpc-accept-encoding: identity\r\ngrpc-status: 12\r\ngrpc-message: "
       "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20supported"},
      {"decode failure", framed(std::string("\x0a\x01\xff", 3)), "",
       "grpc-status: 13\r\ngrpc-message: failed%20to%20decode%20Protobuf%20message:%20SyncRequest.mesh:%20invalid%20"
       "string%20value:%20data%20is%20not%20UTF-8%20encoded"},
      {"compressed flag", framed("", 1), "",
       "grpc-status: 13\r\ngrpc-message: protocol%20error:%20received%20message%20with%20compressed-flag%20but%20no%20"
       "grpc-encoding%20was%20specified"},
      {"other flag", framed("", 7), "",
       "grpc-status: 13\r\ngrpc-message: protocol%20error:%20received%20message%20with%20invalid%20compression%20flag:"
       "%207%20(valid%20flags%20are%200%20and%201),%20while%20sending%20request"},
      {"too large", std::string("\x00\x10\x00\x00\x01", 5), "",
       "grpc-status: 11\r\ngrpc-message: Error,%20message%20length%20too%20large:%20found%20268435457%20bytes,%20the%20"
       "limit%20is:%20268435456%20bytes"},
      {"at the limit, cut short", std::string("\x00\x10\x00\x00\x00", 5) + "ab", "",
       "grpc-status: 13\r\ngrpc-message: Unexpected%20EOF%20decoding%20stream."},
      {"second message bad", good + framed(std::string("\x0a\x01\xff", 3)), "", "grpc-status: 13\r\n"},
      {"timeout", framed(encode(SyncRequest{"slow"})), "-H 'grpc-timeout: 100m'",
       "grpc-status: 1\r\ngrpc-message: Timeout%20expired"},
      {"handler status", framed(encode(SyncRequest{"status"})), "",
       "x-quillfern-why: test\r\ngrpc-status: 3\r\ngrpc-message: bad%20mesh%20%C3%BC%20100%"},
  };
  for (const auto& c : cases) {
    const Output o = curl(sync, c.body, c.extra);
    // The HTTP status is 200 for failed calls too, since gRPC reports its result in grpc-status.
    EXPECT_NE(o.out.find("HTTP/2 200"), std::string::npos) << c.what << o.out;
    EXPECT_NE(o.out.find(c.expect), std::string::npos) << c.what << "\n" << o.out;
    EXPECT_NE(o.out.find("body=0"), std::string::npos) << c.what << o.out;
  }
}

// The request allows 100 ms, yet a stream that has begun to answer must still deliver its four
// chunks and end with status 0.
TEST_F(RawHttp2, GrpcTimeoutDoesNotCutAStreamOnceItRuns) {
  const Output o = curl("/quillfern.v1.ClipboardMesh/PullPayload", framed(encode(PayloadRequest{"paced:4", 0})),
                        "-H 'grpc-timeout: 100m'");
  EXPECT_NE(o.out.find("grpc-status: 0"), std::string::npos) << o.out;
  // Each chunk has a 5-byte prefix. The sample message with index 1 takes 25 bytes, but the first
  // real chunk has index 0, which is not written and saves 2 bytes. The sum is 4 * (5 + 25) - 2 =
  // 118.
  EXPECT_NE(o.out.find("body=" + std::to_string(4 * (5 + encoded_length(PayloadChunk{"paced:4", 1, 4, std::string(10, 'a'), ""})) - 2)),
            std::string::npos)
      << o.out;
}

TEST_F(RawHttp2, ServedWhateverTheMethodContentTypeOrQuery) {
  const std::string body = framed(encode(SyncRequest{"default"})) + framed(encode(SyncRequest{"second"}));
  write_file(dir + "/body", body);
  for (const std::string& extra : {std::string("-X GET"), std::string("-X POST -H 'content-type: text/plain'"),
                                  std::string("-X POST -H 'grpc-encoding: identity'")}) {
    // The fixture's curl helper fixes the method and the content type, which are what varies here,
    // so the command is built by hand. The query string must not keep the path from being found.
    const Output o = run("curl -s --http2-prior-knowledge -D - -o " + dir + "/out " + extra + " --data-binary @" + dir +
                         "/body '" + url("/quillfern.v1.ClipboardMesh/SyncClips?x=1") + "'");
    EXPECT_NE(o.out.find("x-quillfern-platform: linux-x64"), std::string::npos) << extra << o.out;
    EXPECT_NE(o.out.find("grpc-status: 0"), std::string::npos) << extra << o.out;
    std::ifstream in(dir + "/out", std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    // Needed before the prefix is cut off below, as substr throws when the start lies beyond the
    // end.
    ASSERT_GT(out.size(), 5u);
    auto resp = decode<SyncResponse>(out.substr(5));
    ASSERT_TRUE(resp.ok());
    // The first message is the request; the second was read and dropped.
    EXPECT_EQ(resp->mesh_id, "id-of-default");
  }
}

}  // namespace
}  // namespace qf::rpc
