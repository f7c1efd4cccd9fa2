// What a webhook answers: the raw HTTP answer our own client reads, and
// curl's output ("body\n<code>") for other URLs; the parts of a plain
// "http://" URL the request is built from. Each reader gives a status a
// 16-bit number can hold and the body as sent (valid UTF-8, the lossy form
// of what came); an answer in the usual shape reads back to its status and
// body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/hooks/runner.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qf;
  if (size < 3) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  const int code = ((data[0] << 8) | data[1]) % 1000;
  const bool exited_zero = data[2] & 1;

  {
    auto [status, body] = parse_plain_http_answer(in);
    check(status >= 0 && status <= 65535);
    check(is_valid_utf8(body));
    const std::string text = utf8_lossy(in);
    check(text.ends_with(body));
    if (text.find("\r\n\r\n") == std::string::npos) check(body.empty());
    // The usual shape: status line, a header, the body as it is.
    const std::string body_text = utf8_lossy(in);
    auto [s2, b2] = parse_plain_http_answer("HTTP/1.1 " + std::to_string(code) + " Whatever\r\nX: y\r\n\r\n" + body_text);
    check(s2 == code && b2 == body_text);
  }
  {
    auto [status, body] = parse_curl_output(in, exited_zero);
    check(status >= 0 && status <= 65535);
    check(body.size() <= in.size());
    // With no number on its last line, curl's exit status decides (a
    // newline at the very end ends the last line, it begins none).
    const std::string_view lines = in.ends_with('\n') ? in.substr(0, in.size() - 1) : in;
    const size_t nl = lines.rfind('\n');
    const std::string_view last = trim(nl == std::string_view::npos ? lines : lines.substr(nl + 1));
    if (last.empty() || last.size() > 5 || last.find_first_not_of("0123456789") != std::string_view::npos)
      check(status == (exited_zero ? 200 : 500));
    // curl's form of a body without carriage returns reads back to it.
    if (in.find('\r') == std::string_view::npos) {
      auto [s2, b2] = parse_curl_output(std::string(in) + "\n" + std::to_string(code), exited_zero);
      check(s2 == code && b2 == in);
    }
  }
  {
    const std::string url = "http://" + std::string(in);
    const PlainHttpTarget t = plain_http_target(url);
    check(t.authority.find('/') == std::string::npos);
    check(t.path.starts_with('/'));
    check(in.find('/') == std::string_view::npos ? t.authority == in && t.path == "/" : t.authority + t.path == in);
    check(t.connect_address == (t.authority.find(':') == std::string::npos ? t.authority + ":80" : t.authority));
  }
  return 0;
}
