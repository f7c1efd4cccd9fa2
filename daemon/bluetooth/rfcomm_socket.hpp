#pragma once
// RFCOMM stream sockets made by hand (no BlueZ headers): address family 31,
// protocol 3, and a 10-byte socket address of the family, the device address
// stored last field first, and the channel.

#include <chrono>
#include <optional>
#include <string_view>

#include "daemon/bluetooth/seams.hpp"

namespace qf::bluetooth {

inline constexpr int kAfBluetooth = 31;
inline constexpr int kBtProtoRfcomm = 3;

// Six hexadecimal fields of 0 to FF separated by ":", white space around the
// whole allowed; the first field becomes the last byte.
std::optional<BtAddress> parse_bluetooth_address(std::string_view text);

// The 10 bytes of an RFCOMM socket address.
std::array<unsigned char, 10> rfcomm_socket_address(const BtAddress& address, uint8_t channel);

// Send and receive time-outs on a socket (ignored for other descriptors).
void set_socket_timeouts(int fd, std::chrono::milliseconds t);

// The machine's RFCOMM sockets. Where the kernel has no Bluetooth sockets,
// both fail with EAFNOSUPPORT.
RfcommSockets system_rfcomm_sockets();

}  // namespace qf::bluetooth
