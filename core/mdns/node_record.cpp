/*
 * Turns a node record into a DNS response packet and finds one in a received packet. Parsing moves
 * one offset through the header, the questions and then the records of the three remaining
 * sections; read_dns_name supplies each offset after a name, so a name that can't be read ends the
 * whole parse. A TXT record whose owner name fits the service goes through read_txt_rdata to
 * parse_record_text, which decides what counts as a node record. Failures come back as an empty
 * optional, and no state is kept between calls.
 */
#include "core/mdns/node_record.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qf::mdns {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxSectionEntries = 64;
constexpr int kMaxNameSteps = 32;
constexpr uint16_t kTypeTxt = 16;

// Big-endian read with no bounds check of its own: callers must have made sure that at + 1 is
// inside the message.
uint16_t be16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An optional "+" and then digits only. The limit is tested after each digit, so a long run of
// digits can't overflow v: "65536" fails on its last digit. Zero passes.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !is_ascii_digits(s)) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Dotted decimal only, as inet_pton reads it (no leading zeros, no short forms).
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view s) {
  if (s.size() > 15) return std::nullopt;
  std::string z(s);
  in_addr a{};
  if (::inet_pton(AF_INET, z.c_str(), &a) != 1) return std::nullopt;
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &a.s_addr, 4);  // network order is dotted order
  return out;
}

// Compares the end of the name, ignoring ASCII case and outer dots, so both the bare service name
// and "node7._quillfern._tcp.local." match.
bool owned_by_service(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() < kServiceName.size()) return false;
  return eq_ignore_ascii_case(name.substr(name.size() - kServiceName.size()), kServiceName);
}

// The character strings of one TXT RDATA: each valid one is tried alone,
// then all of them joined (the builder cuts long texts into 255-byte pieces).
std::optional<MdnsNodeRecord> read_txt_rdata(std::span<const uint8_t> rdata) {
  std::string joined;
  size_t q = 0;
  while (q < rdata.size()) {
    const size_t len = rdata[q];
    // A length byte that points past the data ends the reading, but the pieces gathered before it
    // still get the joined attempt below.
    if (q + 1 + len > rdata.size()) break;
    std::string_view piece = as_text(rdata.subspan(q + 1, len));
    q += 1 + len;
    if (!is_valid_utf8(piece)) continue;
    if (auto rec = parse_record_text(piece)) return rec;
    joined.append(piece);
  }
  return parse_record_text(joined);
}

}  // namespace

std::string ipv4_text(const std::array<uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<MdnsNodeRecord> parse_record_text(std::string_view text) {
  text = trim(text);
  if (text.size() < 4 || text.substr(0, 4) != "qf1=") return std::nullopt;
  text.remove_prefix(4);
  std::string_view pieces[5];
  for (int i = 0; i < 4; ++i) {
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    pieces[i] = trim(text.substr(0, bar));
    text.remove_prefix(bar + 1);
  }
  pieces[4] = trim(text);
  if (pieces[0].empty() || pieces[1].empty() || pieces[4].empty()) return std::nullopt;
  auto ip = parse_ipv4(pieces[2]);
  auto port = parse_port(pieces[3]);
  if (!ip || !port) return std::nullopt;
  return MdnsNodeRecord{std::string(pieces[0]), std::string(pieces[1]), *ip, *port, std::string(pieces[4])};
}

// Here p follows the labels wherever pointers lead, while end keeps the place where the caller
// must go on. With the label "abc" at 50 and the pointer C0 0C at 54, reading continues at 12 but
// the returned offset is 56.
std::optional<std::pair<std::string, size_t>> read_dns_name(std::span<const uint8_t> msg, size_t start) {
  const size_t n = msg.size();
  std::string name;
  size_t p = start;
  size_t end = start;
  bool jumped = false;
  int steps = 0;
  auto add_label = [&](size_t at) -> bool {
    const size_t len = msg[at];
    if (at + 1 + len > n) return false;
    std::string_view label = as_text(msg.subspan(at + 1, len));
    if (!is_valid_utf8(label)) return false;
    if (!name.empty()) name += '.';
    name.append(label);
    return true;
  };
  // The step budget bounds the work on hostile input. A plain label costs one step, so 32 labels
  // pass, and a 33rd ends the loop before the closing zero byte is read.
  while (p < n && steps <= kMaxNameSteps) {
    const uint8_t b = msg[p];
    if (b == 0) return std::pair{std::move(name), jumped ? end : p + 1};
    if (b <= 63) {
      ++steps;
      if (!add_label(p)) return std::nullopt;
      p += 1 + b;
      continue;
    }
    // Values 64 to 191 are neither a label length nor a pointer.
    if (b < 192) return std::nullopt;
    // A compression pointer. Chains of pointers at the target count one step
    // each, so a loop of pointers ends the name instead of spinning.
    size_t at = p;
    // Two steps pay for the jump and for the label read at its target after the inner loop.
    steps += 2;
    // Only the first pointer sets end, since later ones lie elsewhere in the message.
    if (!jumped) {
      end = p + 2;
      jumped = true;
    }
    for (bool first = true;; first = false) {
      if (at + 1 >= n) return std::nullopt;
      // The offset is the low six bits of the first byte followed by the second byte: C0 0C gives
      // 12, C1 02 gives 258.
      const size_t target = static_cast<size_t>(msg[at] & 0x3f) << 8 | msg[at + 1];
      if (target >= n) return std::nullopt;
      if (!first && ++steps > kMaxNameSteps + 1) return std::nullopt;
      at = target;
      if (msg[at] < 192) break;
    }
    const uint8_t c = msg[at];
    if (c == 0) return std::pair{std::move(name), end};
    if (c > 63) return std::nullopt;
    if (!add_label(at)) return std::nullopt;
    p = at + 1 + c;
  }
  return std::nullopt;
}

std::optional<MdnsNodeRecord> parse_mdns_txt_response(std::span<const uint8_t> msg) {
  // The top bit of the third byte marks a response; queries are dropped here.
  if (msg.size() < kHeaderBytes || (msg[2] & 0x80) == 0) return std::nullopt;
  const size_t questions = be16(msg, 4);
  // Answer, authority and additional records share one layout and follow each other, so a single
  // loop covers their sum.
  const size_t records = size_t{be16(msg, 6)} + be16(msg, 8) + be16(msg, 10);
  if (questions > kMaxSectionEntries || records < 1 || records > kMaxSectionEntries) return std::nullopt;
  size_t p = kHeaderBytes;
  for (size_t i = 0; i < questions; ++i) {
    auto name = read_dns_name(msg, p);
    if (!name) return std::nullopt;
    // Steps over the question's type and class, two bytes each.
    p = name->second + 4;
    if (p > msg.size()) return std::nullopt;
  }
  for (size_t i = 0; i < records; ++i) {
    auto owner = read_dns_name(msg, p);
    if (!owner) return std::nullopt;
    p = owner->second;
    // Ten fixed bytes follow the owner name: type 2, class 2, TTL 4, data length 2, hence the
    // length at p + 8. Class and TTL are not examined.
    if (p + 10 > msg.size()) return std::nullopt;
    const uint16_t type = be16(msg, p);
    const size_t rdlength = be16(msg, p + 8);
    p += 10;
    if (p + rdlength > msg.size()) return std::nullopt;
    if (type == kTypeTxt && owned_by_service(owner->first)) {
      // A TXT record of the service that holds no valid text doesn't end the search; later records
      // still get their turn.
      if (auto rec = read_txt_rdata(msg.subspan(p, rdlength))) return rec;
    }
    p += rdlength;
  }
  return std::nullopt;
}

std::vector<uint8_t> build_mdns_txt_announcement(const MdnsNodeRecord& rec) {
  const std::string text = fmt::format("qf1={}|{}|{}|{}|{}", trim(rec.node_id), trim(rec.mesh_tag), ipv4_text(rec.ipv4),
                                       rec.port, trim(rec.version));
  std::vector<uint8_t> rdata;
  // RDLENGTH is 16 bits: a text too long for one record (no real node id
  // comes near) loses its tail rather than corrupting the packet.
  for (size_t at = 0; at < text.size() && rdata.size() + 256 <= 0xffff; at += 255) {
    const size_t len = std::min<size_t>(255, text.size() - at);
    rdata.push_back(static_cast<uint8_t>(len));
    rdata.insert(rdata.end(), text.begin() + at, text.begin() + at + len);
  }
  std::vector<uint8_t> out;
  // 45 is the 12-byte header, 23 bytes of encoded service name and the 10 fixed record bytes.
  out.reserve(45 + rdata.size());
  // ID 0, flags for an authoritative response, no questions, one answer, and two empty sections.
  for (uint16_t v : {0, 0x8400, 0, 1, 0, 0}) put16(out, v);
  std::string_view svc = kServiceName;
  while (!svc.empty()) {
    size_t dot = svc.find('.');
    std::string_view label = svc.substr(0, dot);
    // A label length above 63 would not be read back as a label.
    label = label.substr(0, 63);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    svc = dot == std::string_view::npos ? std::string_view{} : svc.substr(dot + 1);
  }
  out.push_back(0);
  put16(out, kTypeTxt);
  put16(out, 0x8001);  // cache-flush, class IN
  put16(out, 0);
  put16(out, 120);  // TTL seconds
  put16(out, static_cast<uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  return out;
}

}  // namespace qf::mdns
