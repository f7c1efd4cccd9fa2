/*
 * Tests the mDNS codec in both directions: build_mdns_txt_announcement turns a node record into a
 * DNS message, and parse_mdns_txt_response finds the first usable record in one or gives nothing.
 * Packet writes messages byte by byte without the codec, so a mistake shared by builder and parser
 * still shows. The name reader and the record text parser are also tested alone. The last tests
 * exchange packets with zeroconf and dnspython through a Python script.
 */
#include "core/mdns/node_record.hpp"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"

namespace qf::mdns {
namespace {

using Bytes = std::vector<uint8_t>;

MdnsNodeRecord sample() { return {"node-a", "0123456789ab", {10, 0, 0, 7}, 5288, "0.13.0"}; }

// A hand-made DNS message: header fields, then raw section bytes.
struct Packet {
  Bytes b;
  Packet(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    // The id is 0. The counts are only claims: the caller must add as many questions and records,
    // unless a mismatch is the point.
    for (uint16_t v : {uint16_t{0}, flags, qd, an, ns, ar}) u16(v);
  }
  Packet& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Packet& raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  // Writes each label after its length, then a zero for the root. A trailing dot adds no label,
  // since getline finds no text after it.
  Packet& name(const std::string& dotted) {
    std::stringstream ss(dotted);
    for (std::string label; std::getline(ss, label, '.');) text(label);
    b.push_back(0);
    return *this;
  }
  // The length has one byte, so s may hold at most 255 bytes; a longer one would wrap.
  Packet& text(const std::string& s) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // TYPE, CLASS, TTL and RDLENGTH, then the strings as RDATA.
  Packet& txt(const std::vector<std::string>& strings, uint16_t type = 16) {
    size_t len = 0;
    for (const auto& s : strings) len += 1 + s.size();
    u16(type).u16(1).u16(0).u16(120).u16(static_cast<uint16_t>(len));
    for (const auto& s : strings) text(s);
    return *this;
  }
};

const std::string kText = "qf1=node-a|0123456789ab|10.0.0.7|5288|0.13.0";

TEST(MdnsCodec, AnnouncementLayoutAndRoundTrip) {
  Bytes p = build_mdns_txt_announcement(sample());
  const Bytes head = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 12), head);
  Packet want(0x8400, 0, 1);
  // Class 0x8001 is IN with the mDNS cache-flush bit. The text is 44 bytes, so RDLENGTH is 45 with
  // its length byte.
  want.name("_quillfern._tcp.local").u16(16).u16(0x8001).u16(0).u16(120).u16(kText.size() + 1).text(kText);
  EXPECT_EQ(p, want.b);
  EXPECT_EQ(parse_mdns_txt_response(p), sample());

  MdnsNodeRecord padded{"  node-a\t", " 0123456789ab ", {10, 0, 0, 7}, 5288, " 0.13.0\n"};
  EXPECT_EQ(parse_mdns_txt_response(build_mdns_txt_announcement(padded)), sample());
}

TEST(MdnsCodec, LongTextIsCutIntoStringsAndJoinedAgain) {
  MdnsNodeRecord rec = sample();
  rec.node_id = std::string(600, 'n');
  Bytes p = build_mdns_txt_announcement(rec);
  const size_t text = 4 + 600 + 1 + 12 + 1 + 8 + 1 + 4 + 1 + 6;
  const size_t rdlength = text + 3;  // three strings: 255, 255 and the rest
  // RDATA begins at 45, after 12 header bytes, 23 for the owner name and 10 fixed ones that end in
  // RDLENGTH. A full string takes 256 bytes with its length byte, so the lengths stand at 45, 301
  // and 557. The text is 638 bytes, which leaves 128 for the last string.
  ASSERT_EQ(p.size(), 45 + rdlength);
  EXPECT_EQ((p[43] << 8 | p[44]), static_cast<int>(rdlength));
  EXPECT_EQ(p[45], 255);
  EXPECT_EQ(p[45 + 256], 255);
  EXPECT_EQ(p[45 + 512], text - 510);
  EXPECT_EQ(parse_mdns_txt_response(p), rec);
}

TEST(MdnsCodec, HeaderLimits) {
  // Writes as many questions and records as the header claims, so only the flags or the counts can
  // cause a refusal.
  auto with_header = [](uint16_t flags, uint16_t qd, uint16_t an, uint16_t ar) {
    Packet p(flags, qd, an, 0, ar);
    for (int i = 0; i < qd; ++i) p.name("q.local").u16(16).u16(1);
    for (int i = 0; i < an + ar; ++i) p.name("_quillfern._tcp.local").txt({kText});
    return p.b;
  };
  // Both limits are 64, and the record limit adds the sections up: 1 answer and 63 additional
  // records pass, 1 and 64 do not. Of the flags, the top bit, which marks a response, is enough.
  EXPECT_TRUE(parse_mdns_txt_response(with_header(0x8400, 64, 1, 0)));
  EXPECT_TRUE(parse_mdns_txt_response(with_header(0x8000, 0, 1, 63)));
  EXPECT_FALSE(parse_mdns_txt_response(with_header(0x0400, 0, 1, 0))) << "a query";
  EXPECT_FALSE(parse_mdns_txt_response(with_header(0x8400, 65, 1, 0)));
  EXPECT_FALSE(parse_mdns_txt_response(with_header(0x8400, 0, 0, 0)));
  EXPECT_FALSE(parse_mdns_txt_response(with_header(0x8400, 0, 1, 64))) << "65 records";
  Bytes p = build_mdns_txt_announcement(sample());
  EXPECT_FALSE(parse_mdns_txt_response(std::span(p).first(11)));
}

TEST(MdnsCodec, OwnerNames) {
  struct Case {
    std::string owner;
    bool ours;
  } cases[] = {
      {"_quillfern._tcp.local", true},     {"MyHost._QuillFern._TCP.local", true}, {"_quillfern._tcp.local.", true},
      {"_quillfern._udp.local", false},    {"quillfern._tcp.local", false},        {"_quillfern._tcp.local.x", false},
      {"a.b._quillfern._tcp.LOCAL", true},
  };
  // The name must end in the service labels, whatever their case; labels before them are allowed,
  // one after them is not.
  for (const auto& c : cases) {
    Packet p(0x8400, 0, 1);
    p.name(c.owner).txt({kText});
    EXPECT_EQ(parse_mdns_txt_response(p.b).has_value(), c.ours) << c.owner;
  }
}

TEST(MdnsCodec, FirstAcceptableRecordWins) {
  Packet p(0x8400, 0, 4);
  p.name("x._other._tcp.local").txt({"qf1=other|0123456789ab|10.0.0.9|5288|0.13.0"});
  p.name("_quillfern._tcp.local").txt({"qf1=bad|0123456789ab|10.0.0.9|5288|0.13.0"}, 1);  // an A record
  p.name("_quillfern._tcp.local").txt({"path=/", "qf1=broken|"});
  p.name("_quillfern._tcp.local").txt({"\xff\xfe", kText});
  EXPECT_EQ(parse_mdns_txt_response(p.b), sample());

  // A string that is not UTF-8 is neither tried nor joined.
  Packet q(0x8400, 0, 1);
  // No single string is a record here; only the first and third joined give the sample.
  q.name("_quillfern._tcp.local").txt({"qf1=node-a|0123456789ab|", "\xff", "10.0.0.7|5288|0.13.0"});
  EXPECT_EQ(parse_mdns_txt_response(q.b), sample());
}

TEST(MdnsCodec, MalformedNamesAndDataGiveNothing) {
  const size_t owner_at = 12;
  auto with_owner = [](std::initializer_list<uint8_t> name) {
    Packet p(0x8400, 0, 1);
    p.raw(name).txt({kText});
    return p.b;
  };
  struct Case {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"pointer to itself", with_owner({0xc0, owner_at})},
      {"two pointers in a loop",
       [] {
         // The pointer at 12 leads to 14 and the one at 14 back to 12, so a reader without a limit
         // would not end.
         Packet p(0x8400, 0, 1);
         p.raw({0xc0, 14, 0xc0, 12}).txt({kText});
         return p.b;
       }()},
      {"label then pointer back to it", with_owner({4, 'l', 'o', 'o', 'p', 0xc0, owner_at})},
      {"pointer past the end", with_owner({0xc3, 0xff})},
      {"pointer cut off",
       [] {
         Packet p(0x8400, 0, 1);
         p.raw({0xc0});
         return p.b;
       }()},
      {"label length 64", with_owner({64, 'x'})},
      {"label length 191", with_owner({191, 'x'})},
      {"label not UTF-8", with_owner({2, 0xc3, 0x28, 0})},
      {"label past the end",
       [] {
         Packet p(0x8400, 0, 1);
         p.raw({9, 'a', 'b'});
         return p.b;
       }()},
      {"RDATA cut short",
       [] {
         Packet p(0x8400, 0, 1);
         p.name("_quillfern._tcp.local").txt({kText});
         p.b.pop_back();
         return p.b;
       }()},
      {"fixed fields cut short",
       [] {
         Packet p(0x8400, 0, 1);
         p.name("_quillfern._tcp.local").u16(16).u16(1);
         return p.b;
       }()},
      {"question runs past the end",
       [] {
         Packet p(0x8400, 1, 1);
         p.name("q.local").u16(16);
         return p.b;
       }()},
  };
  // 0xc3 0xff points to offset 1023, beyond the message. Lengths 64 and 191 have the top bits 01
  // and 10, which mark neither a label nor a pointer. 0xc3 0x28 starts a two-byte character
  // without a valid second byte.
  for (const auto& c : cases) EXPECT_FALSE(parse_mdns_txt_response(c.msg)) << c.what;

  // A name may end behind a pointer: a good name used through compression.
  Packet ok(0x8400, 1, 1);
  // The question's name sits at offset 12, and the answer's owner is just a pointer to it.
  ok.name("_quillfern._tcp.local").u16(16).u16(1).raw({0xc0, 12}).txt({kText});
  EXPECT_EQ(parse_mdns_txt_response(ok.b), sample());
}

TEST(MdnsCodec, NameReaderStepLimit) {
  // 32 one-byte labels are the most a name may hold; 33 fail.
  for (int labels : {32, 33}) {
    Bytes m;
    for (int i = 0; i < labels; ++i) m.insert(m.end(), {1, 'a'});
    m.push_back(0);
    auto name = read_dns_name(m, 0);
    EXPECT_EQ(name.has_value(), labels == 32) << labels;
    if (name) {
      EXPECT_EQ(name->second, m.size());
    }
  }
  // The end offset of a compressed name is just after its first pointer.
  Bytes m = {3, 'f', 'o', 'o', 0, 3, 'b', 'a', 'r', 0xc0, 0};
  // Reads "bar" at 5, then follows the pointer at 9 to "foo" at 0; the end is 11, not where "foo"
  // stops.
  auto name = read_dns_name(m, 5);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, "bar.foo");
  EXPECT_EQ(name->second, m.size());
  // A chain of pointers before the first label is followed.
  Bytes chain = {3, 'f', 'o', 'o', 0, 0xc0, 0, 0xc0, 5, 0xc0, 7};
  // Starts at 9 and goes by way of 7 and 5 to the label at 0.
  name = read_dns_name(chain, 9);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, "foo");
  EXPECT_EQ(name->second, chain.size());
}

TEST(MdnsCodec, RecordTexts) {
  struct Case {
    std::string text;
    std::optional<MdnsNodeRecord> want;
  } cases[] = {
      {kText, sample()},
      {" qf1= node-a | 0123456789ab | 10.0.0.7 | +5288 | 0.13.0|x ",
       MdnsNodeRecord{"node-a", "0123456789ab", {10, 0, 0, 7}, 5288, "0.13.0|x"}},
      {"qf1=node-a|0123456789ab|10.0.0.7|5288|", std::nullopt},
      {"qf1=node-a|0123456789ab|10.0.0.500|5288|0.13.0", std::nullopt},
      {"qf1=node-a|0123456789ab|10.0.0.7|70000|0.13.0", std::nullopt},
      {"qf1=node-a||10.0.0.7|5288|0.13.0", std::nullopt},
      {"qf1=|0123456789ab|10.0.0.7|5288|0.13.0", std::nullopt},
      {"qf1=node-a|0123456789ab|10.0.0|5288|0.13.0", std::nullopt},
      {"qf1=node-a|0123456789ab|10.0.0.7|-1|0.13.0", std::nullopt},
      {"qf1=node-a|0123456789ab|10.0.0.7|0|0.13.0",
       MdnsNodeRecord{"node-a", "0123456789ab", {10, 0, 0, 7}, 0, "0.13.0"}},
      {"qf1=node-a|0123456789ab|10.0.0.7|5288", std::nullopt},
      {"QF1=node-a|0123456789ab|10.0.0.7|5288|0.13.0", std::nullopt},
      {"qf1=", std::nullopt},
  };
  // Blanks around fields and a plus before the port are accepted, and the version keeps later
  // bars, as in "0.13.0|x". Port 0 parses, while 70000 and -1 do not; the prefix must be lower
  // case.
  for (const auto& c : cases) EXPECT_EQ(parse_record_text(c.text), c.want) << c.text;
}

// Runs the script with the interpreter and its path put before args. A run that gives no result is
// reported here and yields an empty one, so callers still check success().
ProcessResult dns_tools(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", QF_SOURCE_DIR "/tests/unit/mdns/dns_tools.py"});
  ProcessSpec spec;
  spec.argv = args;
  spec.timeout = std::chrono::seconds(60);
  auto r = run_process(spec);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ProcessResult{};
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Answers written by zeroconf and dnspython: a PTR before the TXT, compressed
// names, an instance name in mixed case, a question section.
TEST(MdnsCodec, ReadsPacketsOfOtherLibraries) {
  auto r = dns_tools({"build"});
  ASSERT_TRUE(r.success()) << r.err;
  std::map<std::string, MdnsNodeRecord> want = {
      {"ptr_first", sample()},
      {"split_strings", {"node-b", "0123456789ab", {10, 0, 0, 8}, 6000, "0.14.0"}},
      {"foreign_first", {"node-c", "0123456789ab", {10, 0, 0, 10}, 5289, "0.13.0"}},
      {"dnspython_question", {"node-d", "0123456789ab", {10, 0, 0, 11}, 7000, "0.13.1"}},
  };
  // The output is pairs of a case name and a packet in hex. The name is checked before want[c],
  // which would insert an empty record for an unknown one; the final count catches missing cases.
  std::stringstream lines(r.out);
  size_t seen = 0;
  for (std::string c, hex; lines >> c >> hex; ++seen) {
    ASSERT_TRUE(want.count(c)) << c;
    EXPECT_EQ(parse_mdns_txt_response(from_hex(hex)), want[c]) << c;
  }
  EXPECT_EQ(seen, want.size());
}

TEST(MdnsCodec, OtherLibrariesReadOurPackets) {
  MdnsNodeRecord rec = sample();
  // Makes the text 338 bytes, so the other reader has to join strings of 255 and 83.
  rec.node_id = std::string(300, 'n');
  for (const auto& r : {sample(), rec}) {
    std::string hex;
    for (uint8_t b : build_mdns_txt_announcement(r)) hex += fmt::format("{:02x}", b);
    auto out = dns_tools({"read", hex});
    ASSERT_TRUE(out.success()) << out.out << out.err;
    EXPECT_EQ(out.out, fmt::format("qf1={}|0123456789ab|10.0.0.7|5288|0.13.0\n", r.node_id));
  }
}

}  // namespace
}  // namespace qf::mdns
