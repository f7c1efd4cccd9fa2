/*
 * Opens RFCOMM sockets with plain system calls, either listening or connected to a device, and
 * offers both as a pair of replaceable functions. Both paths create the socket, build the raw
 * address bytes and close the descriptor again if a later step fails, so a caller owns a
 * descriptor only on success. The text parser yields device addresses in the byte order that the
 * socket address needs.
 */
#include "daemon/bluetooth/rfcomm_socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/base/text.hpp"

namespace qf::bluetooth {

namespace {

constexpr int kListenBacklog = 4;
constexpr auto kConnectTimeout = std::chrono::milliseconds(2500);

Result<int> open_rfcomm_socket() {
  const int fd = ::socket(kAfBluetooth, SOCK_STREAM | SOCK_CLOEXEC, kBtProtoRfcomm);
  if (fd < 0) return Error::from_errno(errno);
  return fd;
}

Result<int> listen_rfcomm() {
  QF_TRY(fd, open_rfcomm_socket());
  const auto addr = rfcomm_socket_address(BtAddress{}, kRfcommChannel);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(addr.data()), addr.size()) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    // Saved first, since close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Error::from_errno(e);
  }
  return fd;
}

Result<int> dial_rfcomm(const BtAddress& device) {
  QF_TRY(fd, open_rfcomm_socket());
  // Must come before connect(), which takes its limit from the send time-out; the values stay on
  // the socket until replaced.
  set_socket_timeouts(fd, kConnectTimeout);
  const auto addr = rfcomm_socket_address(device, kRfcommChannel);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(addr.data()), addr.size()) != 0) {
    const int e = errno;
    ::close(fd);
    return Error::from_errno(e);
  }
  return fd;
}

}  // namespace

// For example, "1:2:3:4:5:6" gives the bytes 6, 5, 4, 3, 2, 1.
std::optional<BtAddress> parse_bluetooth_address(std::string_view text) {
  std::string_view t = trim(text);
  BtAddress out{};
  size_t field = 0;
  for (;;) {
    const size_t colon = t.find(':');
    const std::string_view part = t.substr(0, colon);
    // Stops a seventh field before the index 5 - field could wrap. A trailing colon leaves an
    // empty part and is refused here too.
    if (field >= 6 || part.empty() || part.size() > 2) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    // from_chars stops at the first character that is no hex digit, so "1G" would pass as 1
    // without the end check.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out[5 - field++] = static_cast<uint8_t>(value);
    if (colon == std::string_view::npos) break;
    t.remove_prefix(colon + 1);
  }
  if (field != 6) return std::nullopt;
  return out;
}

// Bytes 0-1 hold the family, 2-7 the device address and 8 the channel; byte 9 stays zero as
// padding.
std::array<unsigned char, 10> rfcomm_socket_address(const BtAddress& address, uint8_t channel) {
  std::array<unsigned char, 10> a{};
  const uint16_t family = kAfBluetooth;
  std::memcpy(a.data(), &family, sizeof family);  // sa_family_t, host order
  std::memcpy(a.data() + 2, address.data(), address.size());
  a[8] = channel;
  return a;
}

void set_socket_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  // Splits the duration: 2500 ms becomes 2 s and 500000 µs. A duration of zero would turn the
  // time-outs off.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RfcommSockets system_rfcomm_sockets() { return {listen_rfcomm, dial_rfcomm}; }

}  // namespace qf::bluetooth
