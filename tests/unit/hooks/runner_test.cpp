/*
 * Runs hook actions for real and checks what they receive and what comes back: shell commands in
 * child processes, webhooks against a small HTTP server on the loopback address. Each fixture test
 * builds a HookMatch and a HookRunContext by hand, so no rule matching takes place, and drives
 * run_event_hooks to its end on a runtime of its own. A command's output is its own report on its
 * arguments, variables and input. For webhooks, serve_one has to come before the run, and
 * wait_request hands over the bytes after it. The last tests call the URL, answer and body helpers
 * directly, without a runtime.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/clock.hpp"
#include "core/hooks/runner.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qf-hook-run-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string. This name hides the system call inside
// the namespace, which is why CaptureServer writes ::read.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The prefix is set here whatever the text is, and strip_prefix keeps its default, under which the
// command gets the stripped text.
HookMatch exec_match(std::string command, HookPassVia via, std::string stripped, uint64_t timeout_ms = 15000) {
  HookMatch m;
  m.rule.id = "r1";
  m.rule.disposition = HookDisposition::kSkip;
  m.rule.action = HookExecAction{std::move(command), via, timeout_ms};
  m.matched_prefix = "[P]";
  m.stripped_text = std::move(stripped);
  return m;
}

HookRunContext context(std::string text) {
  return HookRunContext{"clip-1", "work", "text/plain", "remote", std::move(text)};
}

class HookRunner : public ::testing::Test {
 protected:
  void SetUp() override { runtime = std::move(rt::Runtime::build()).value(); }
  // m and c are copies that live until block_on returns, so the task may refer to them for the
  // whole run.
  Result<HookRunResult> run(HookMatch m, HookRunContext c) { return runtime->block_on(run_event_hooks(m, c)); }
  std::unique_ptr<rt::Runtime> runtime;
  TempDir dir;
};

// What each pass-via mode hands the command: the quoted argument, the
// standard input, and the variables.
TEST_F(HookRunner, ExecPassViaModes) {
  // printf repeats its format for each of the nine arguments, giving nine fields that end in a
  // bar. Then cat copies standard input, echo ends the line, and the open printf at the end prints
  // whatever argument the runner appends. The apostrophe in the text would break the command line
  // if it were not quoted.
  const std::string probe = "printf '%s|' \"$#\" \"$QUILLFERN_HOOK_ID\" \"$QUILLFERN_CLIP_ID\" \"$QUILLFERN_MESH\" "
                            "\"$QUILLFERN_MIME\" \"$QUILLFERN_ORIGIN\" \"$QUILLFERN_DISPOSITION\" "
                            "\"$QUILLFERN_MATCHED_PREFIX\" \"$QUILLFERN_STRIPPED_TEXT\"; cat; echo; printf '%s' ";
  // The leading "0|" in the expected outputs is $#: the text is appended to the command line and
  // is not a positional parameter of the shell.
  const std::string vars = "r1|clip-1|work|text/plain|remote|skip|[P]|it's|";
  struct Case {
    HookPassVia via;
    std::string out;
  } cases[] = {
      {HookPassVia::kStdin, "0|" + vars + "it's\n"},
      {HookPassVia::kArg, "0|" + vars + "\nit's"},
      {HookPassVia::kStdinOrArg, "0|" + vars + "it's\nit's"},
      {HookPassVia::kEnvOnly, "0|" + vars + "\n"},
  };
  for (const auto& c : cases) {
    auto r = run(exec_match(probe, c.via, "it's"), context("[P] it's"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->output, c.out) << static_cast<int>(c.via);
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->hook_id, "r1");
  }
  // Without strip_prefix the command gets the whole text; the variable keeps the stripped one.
  HookMatch whole = exec_match("cat; printf '|%s' \"$QUILLFERN_STRIPPED_TEXT\"", HookPassVia::kStdin, "x");
  whole.rule.strip_prefix = false;
  EXPECT_EQ(run(whole, context("[P] x"))->output, "[P] x|x");
}

TEST_F(HookRunner, ExitStatusesAndOutputs) {
  // Exit status 3 is still a completed run, so the result is ok and only success is false. The
  // byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  auto r = run(exec_match("printf out; printf 'e\\377' >&2; exit 3", HookPassVia::kEnvOnly, "x"), context("x"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->output, "out");
  EXPECT_EQ(r->error_output, "e\xef\xbf\xbd");
  // $$ is the shell itself. Death by a signal leaves no exit status, and the result says -1.
  auto killed = run(exec_match("kill -9 $$", HookPassVia::kEnvOnly, "x"), context("x"));
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_code, -1);
}

// The variable stops at 65536 bytes, at a character boundary; stdin and the
// argument carry the whole text.
TEST_F(HookRunner, StrippedTextVariableIsCut) {
  // The first wc counts the variable through the pipe, the second what is on the command's
  // standard input.
  const std::string command = "printf '%s' \"$QUILLFERN_STRIPPED_TEXT\" | wc -c; wc -c";
  // In the last pair é takes bytes 65536 and 65537, so a cut at 65536 would split it. The variable
  // goes back to 65535 bytes while stdin keeps all 65537.
  for (auto [text, want] : {std::pair{std::string(65537, 'a'), "65536\n65537\n"},
                            std::pair{std::string(65536, 'a'), "65536\n65536\n"},
                            std::pair{std::string(65535, 'a') + "é", "65535\n65537\n"}}) {
    auto r = run(exec_match(command, HookPassVia::kStdin, text), context(text));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->output, want);
  }
  EXPECT_EQ(cut_utf8("aé", 2), "a");
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote is added, and it is opened again.
  EXPECT_EQ(shell_single_quoted("it's"), "'it'\\''s'");
}

TEST_F(HookRunner, TimeOutLeavesTheCommandRunning) {
  const fs::path pid_file = dir.path / "pid";
  // exec replaces the shell with sleep under the same process id, so the number in the file is
  // that of the process still running after the time-out.
  HookMatch m = exec_match("echo $$ > " + pid_file.string() + "; exec sleep 2", HookPassVia::kEnvOnly, "x", 100);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(m, context("x"));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  // The message gives the configured 100 ms, not the longer time really waited.
  EXPECT_EQ(r.error().message, "Hook 'r1' timed out after 100 ms");
  EXPECT_GE(took, 450ms);  // 500 ms is the shortest wait
  // Less than the 2 s of the sleep, which shows that the run did not wait for the command to end.
  EXPECT_LT(took, 1900ms);
  pid_t pid = std::stoi(read(pid_file));
  // Signal 0 sends nothing and only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(HookRunner, SpawnFailures) {
  // The length 3 keeps the NUL, at which a plain literal would end. Standard input could carry
  // that byte, but the stripped text also goes into an environment variable, and those strings end
  // at a NUL.
  HookMatch nul = exec_match("cat", HookPassVia::kStdin, std::string("a\0b", 3));
  auto r = run(nul, context(std::string("a\0b", 3)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to spawn hook command: cat");
  // A NUL in the command itself cannot start either.
  auto in_command = run(exec_match(std::string("tr\0ue", 5), HookPassVia::kEnvOnly, "x"), context("x"));
  ASSERT_FALSE(in_command.ok());
  EXPECT_EQ(in_command.error().message.rfind("Failed to spawn hook command: ", 0), 0u);
}

// ---- webhooks ----

// One HTTP server thread on 127.0.0.1 that takes one request at a time, keeps
// its bytes, and answers as told: a status, closing without an answer, or a
// stall until the test ends.
class CaptureServer {
 public:
  CaptureServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel choose a free one, which getsockname then reads back. The
    // socket listens from here on, so a client may connect before the serving thread reaches
    // accept.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~CaptureServer() {
    // The order matters: the flag ends a stall, the shutdown wakes a thread blocked in accept, and
    // the descriptor is closed only when the thread no longer uses it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // `answer`: raw bytes to send back, "close", or "stall".
  void serve_one(std::string answer) {
    // Waits for the previous exchange, so only one thread at a time writes request. After "stall"
    // this would wait forever, because only the destructor sets stop_.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this, answer] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = got.find("Content-Length: ");
          // The name with its colon and space is 16 characters, and stoul stops at the carriage
          // return. Without the header the body counts as empty.
          size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          // Complete means the headers, the 4 bytes of the blank line and the whole body.
          // Answering earlier could close the connection while the client is still sending.
          if (got.size() >= end + 4 + want) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, n);
      }
      request = got;
      if (answer == "stall") {
        while (!stop_) std::this_thread::sleep_for(10ms);
      } else if (answer != "close") {
        (void)::write(c, answer.data(), answer.size());
      }
      ::close(c);
    });
  }
  // The join makes the thread's write to request visible here. With no client yet it blocks.
  std::string wait_request() {
    if (thread_.joinable()) thread_.join();
    return request;
  }
  uint16_t port = 0;
  std::string request;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Disposition and matched prefix stay at their defaults, which the request body shows as "keep"
// and an empty string.
HookMatch webhook_match(std::string url, uint64_t timeout_ms = 10000) {
  HookMatch m;
  m.rule.id = "w1";
  m.rule.action = HookWebhookAction{std::move(url), timeout_ms};
  m.stripped_text = "hello";
  return m;
}

TEST_F(HookRunner, PlainHttpWebhookRequestAndAnswers) {
  CaptureServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/h?x=1";
  // Fixes the time, so that timestamp_ms in the expected body is a known number.
  ScopedTestClock clock([] { return int64_t{1700000000123}; });
  // A 2xx answer gives exit code 0, any other its HTTP status. A connection closed early or an
  // unreadable answer is still a completed run, with status 500.
  struct Case {
    std::string answer;
    int exit_code;
    bool success;
    std::string output, error_output;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, true, "ok", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0, true, "", ""},
      {"HTTP/1.1 500 Oops\r\n\r\nbad", 500, false, "bad", "Webhook HTTP status 500"},
      {"close", 500, false, "", "Webhook HTTP status 500"},
      {"garbage", 500, false, "", "Webhook HTTP status 500"},
  };
  for (const auto& c : cases) {
    server.serve_one(c.answer);
    auto r = run(webhook_match(url), context("[P] hello"));
    ASSERT_TRUE(r.ok()) << c.answer << ": " << r.error().message;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.answer;
    EXPECT_EQ(r->success, c.success) << c.answer;
    EXPECT_EQ(r->output, c.output) << c.answer;
    EXPECT_EQ(r->error_output, c.error_output) << c.answer;
  }
  const std::string body =
      R"({"content":"hello","disposition":"keep","id":"clip-1","matched_prefix":"","mesh":"work","mime":"text/plain","origin":"remote","timestamp_ms":1700000000123})";
  // This is the request of the last case, since each serve_one replaces the one before. Its
  // content is the stripped "hello", not the context's "[P] hello".
  EXPECT_EQ(server.wait_request(), "POST /h?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(HookRunner, PlainHttpWebhookFailures) {
  CaptureServer server;
  // A server that never answers: the read phase ends at its time-out, with
  // what came (nothing): a completed run, status 500.
  server.serve_one("stall");
  auto t0 = std::chrono::steady_clock::now();
  auto stalled = run(webhook_match("http://127.0.0.1:" + std::to_string(server.port) + "/", 100), context("x"));
  ASSERT_TRUE(stalled.ok());
  EXPECT_EQ(stalled->exit_code, 500);
  // The configured 100 ms is raised to the 500 ms minimum here too.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);

  // Nobody listening: the system's error.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  // The port was free a moment ago and its socket never listened, so a connection to it is
  // refused.
  const int closed_port = ntohs(a.sin_port);
  ::close(probe);
  auto refused = run(webhook_match("http://127.0.0.1:" + std::to_string(closed_port) + "/"), context("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;
}

TEST(WebhookPieces, TargetsAndAnswers) {
  struct T {
    std::string url, authority, path, address;
  } targets[] = {
      {"http://H/hook?x=1", "H", "/hook?x=1", "H:80"},
      {"http://H:8080", "H:8080", "/", "H:8080"},
      {"http://[::1]/p", "[::1]", "/p", "[::1]"},
      {"http://", "", "/", ":80"},
  };
  // The port 80 is added only to the address to connect to, not to the authority, and a missing
  // path becomes "/".
  for (const auto& t : targets) {
    auto got = plain_http_target(t.url);
    EXPECT_EQ(got.authority, t.authority) << t.url;
    EXPECT_EQ(got.path, t.path) << t.url;
    EXPECT_EQ(got.connect_address, t.address) << t.url;
  }
  using P = std::pair<int, std::string>;
  EXPECT_EQ(parse_plain_http_answer(""), (P{500, ""}));
  EXPECT_EQ(parse_plain_http_answer("HTTP/1.1 404\r\n\r\n"), (P{404, ""}));
  // A status that is out of range becomes 500, but the body is kept.
  EXPECT_EQ(parse_plain_http_answer("HTTP/1.1 70000 x\r\n\r\nb"), (P{500, "b"}));
  // The text after the last newline is the status and the rest is the body, in which CRLF becomes
  // a plain newline.
  EXPECT_EQ(parse_curl_output("body\r\nmore\n201", false), (P{201, "body\nmore"}));
  EXPECT_EQ(parse_curl_output("\n000", false), (P{0, ""}));
  EXPECT_EQ(parse_curl_output("", true), (P{200, ""}));
  EXPECT_EQ(parse_curl_output("x\nnot", false), (P{500, "x"}));
}

TEST(WebhookPieces, BodyKeysInOrder) {
  HookMatch m = webhook_match("u");
  m.rule.strip_prefix = false;
  m.rule.disposition = HookDisposition::kSwallow;
  m.matched_prefix = "[P]";
  // With strip_prefix off the content is the whole text, and the negative time is written as 0.
  EXPECT_EQ(webhook_event_body(m, context("[P] \"q\"\n"), -5),
            R"({"content":"[P] \"q\"\n","disposition":"swallow","id":"clip-1","matched_prefix":"[P]","mesh":"work","mime":"text/plain","origin":"remote","timestamp_ms":0})");
}

}  // namespace
}  // namespace qf
