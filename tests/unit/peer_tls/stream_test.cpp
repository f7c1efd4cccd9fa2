// TLS between two nodes over loopback: the pin decides what a client
// accepts, the server learns the certificate the client proved, and what
// each side writes arrives whole.
#include "core/peer_tls/stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/isolated_node.hpp"
#include "core/peer_tls/connect.hpp"

namespace qf::tls {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qf-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (auto [name, out, ctx] : {std::tuple{"a", &a_, &ctx_a_}, std::tuple{"b", &b_, &ctx_b_},
                                  std::tuple{"c", &c_, &ctx_c_}}) {
      auto made = load_or_create_tls_credentials(root_ / name / "certs", std::string("node-") + name);
      ASSERT_TRUE(made) << made.error().message;
      *out = std::move(made).value();
      auto contexts = TlsContexts::make(*out);
      ASSERT_TRUE(contexts) << contexts.error().message;
      *ctx = std::move(contexts).value();
    }
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs `client` against a server on loopback that shakes hands with
  // `server_contexts` and then runs `server`.
  template <class ClientFn, class ServerFn>
  void run(const TlsContexts& server_contexts, ClientFn client, ServerFn server) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          auto stream = PeerStream::server(std::move(s), server_contexts);
          EXPECT_TRUE(stream);
          std::error_code ec = co_await stream->handshake(5s);
          co_await server(*stream, ec);
        },
        asio::detached);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await client(io.get_executor());
          done = true;
        },
        asio::detached);
    io.run_for(20s);
    EXPECT_TRUE(done);
  }

  std::filesystem::path root_;
  TlsCredentials a_, b_, c_;
  std::shared_ptr<const TlsContexts> ctx_a_, ctx_b_, ctx_c_;
  uint16_t port_ = 0;
};

// Reads `want` bytes, or to the end when fewer come.
asio::awaitable<std::string> read_up_to(PeerStream& s, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf, std::min(sizeof(buf), want - got.size())));
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

// A client holding B's pin reaches B: both sides agree on the protocol, the
// server learns A's certificate, bytes written in pieces arrive whole, and
// the server's close_notify ends the client's reading.
TEST_F(TlsPair, PinnedPeerSpeaksBothWays) {
  for (Alpn alpn : {Alpn::kHttp2, Alpn::kHttp11}) {
    std::string server_saw, server_fingerprint;
    Alpn server_alpn = alpn == Alpn::kHttp2 ? Alpn::kHttp11 : Alpn::kHttp2;
    const std::string big(300000, 'x');
    run(
        *ctx_b_,
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto stream = PeerStream::client(tcp::socket(ex), *ctx_a_, PeerPin{"node-b", b_.fingerprint}, alpn);
          EXPECT_TRUE(stream);
          co_await stream->socket().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                                  asio::use_awaitable);
          EXPECT_FALSE(co_await stream->handshake(5s));
          EXPECT_EQ(stream->peer_fingerprint(), b_.fingerprint);
          std::vector<asio::const_buffer> pieces{asio::buffer("hello ", 6), asio::buffer(big)};
          EXPECT_FALSE(co_await stream->write_all(pieces));
          EXPECT_EQ(co_await read_up_to(*stream, 1000), "answer");
          char one;
          auto [ec, n] = co_await stream->read_some(asio::buffer(&one, 1));
          EXPECT_EQ(ec, asio::error::eof);
        },
        [&](PeerStream& s, std::error_code ec) -> asio::awaitable<void> {
          EXPECT_FALSE(ec) << ec.message();
          server_fingerprint = s.peer_fingerprint();
          server_alpn = s.alpn();
          server_saw = co_await read_up_to(s, 6 + big.size());
          EXPECT_FALSE(co_await s.write_all(asio::buffer("answer", 6)));
          co_await s.shutdown_send(2s);
          s.close();
        });
    EXPECT_EQ(server_fingerprint, a_.fingerprint);
    EXPECT_EQ(server_alpn, alpn);
    EXPECT_EQ(server_saw, "hello " + big);
  }
}

// A client that pinned C's certificate for the address where B answers
// stops in the handshake, and says who and where; B's handshake fails too,
// so B hands nothing of the call to anyone.
TEST_F(TlsPair, AnotherKeyFailsTheHandshake) {
  std::error_code server_ec;
  Connected got;
  run(
      *ctx_b_,
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // connect_to_peer takes this process's own contexts: call with the
        // lower-level steps to keep A's.
        auto stream = PeerStream::client(tcp::socket(ex), *ctx_a_, PeerPin{"node-c", c_.fingerprint}, Alpn::kHttp2);
        co_await stream->socket().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                                asio::use_awaitable);
        got.error = co_await stream->handshake(5s);
      },
      [&](PeerStream& s, std::error_code ec) -> asio::awaitable<void> {
        server_ec = ec;
        s.close();
        co_return;
      });
  EXPECT_EQ(got.error, kWrongPeerKey);
  EXPECT_TRUE(server_ec);
}

// A client without a certificate never gets past the handshake.
TEST_F(TlsPair, ClientWithoutCertificateIsRefused) {
  std::error_code server_ec;
  run(
      *ctx_b_,
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::ssl::context bare(asio::ssl::context::tls_client);
        bare.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> s(ex, bare);
        co_await s.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                              asio::use_awaitable);
        std::error_code ec;
        co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        // TLS 1.3: the client's handshake may end before the server judges
        // it; the first read then meets the server's refusal.
        char c;
        if (!ec) co_await s.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_TRUE(ec);
      },
      [&](PeerStream& s, std::error_code ec) -> asio::awaitable<void> {
        server_ec = ec;
        s.close();
        co_return;
      });
  EXPECT_TRUE(server_ec);
}

// A listener that takes the connection and says nothing: the handshake ends
// at its limit, with the address in the message.
TEST(TlsConnect, SilentListenerTimesOut) {
  const auto root = testing_support::isolate_node_environment("qf-tls-connect");
  ASSERT_FALSE(root.empty());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  std::optional<tcp::socket> held;
  acceptor.async_accept([&](std::error_code, tcp::socket s) { held.emplace(std::move(s)); });
  Connected got;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named: GCC 12 destroys an aggregate built in a co_await twice.
        std::optional<PeerPin> pin = PeerPin{"node-b", "sha256:" + std::string(64, 'b')};
        got = co_await connect_to_peer(io.get_executor(), "127.0.0.1", port, pin, Alpn::kHttp2, 300ms);
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_FALSE(got.stream);
  EXPECT_EQ(got.error, std::make_error_code(std::errc::timed_out));
  EXPECT_NE(got.message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << got.message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qf::tls
