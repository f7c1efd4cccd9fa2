// One field list per message drives sizing, writing and reading, so the
// three can never disagree about numbers, order or types.

#include <algorithm>
#include <type_traits>

#include "core/base/text.hpp"
#include "core/rpc/messages.hpp"
#include "core/rpc/protobuf_wire.hpp"

namespace qf::rpc {
namespace {

using namespace wire;

// Encoding runs a message through its `fields` list with a Sizer for the exact length, then with a
// Writer that appends the bytes. Decoding goes the other way round: `read_fields` reads one key at
// a time and runs the whole list against it, so that the entry with that number takes the value. A
// failure is thrown as a WireError, gathers message and field names on its way out, and becomes an
// Error in the decode functions. Large bytes fields can be noted as views first and settled after
// parsing, which lets a payload avoid a copy.
template <class M> constexpr const char* kName = nullptr;
#define QF_NAME(M) template <> constexpr const char* kName<M> = #M;
QF_NAME(ClipMetadata)
QF_NAME(ClipAnnouncement)
QF_NAME(ClipAck)
QF_NAME(PayloadRequest)
QF_NAME(PayloadChunk)
QF_NAME(ClipRevocation)
QF_NAME(RevocationAck)
QF_NAME(PairingRequest)
QF_NAME(PairingResponse)
QF_NAME(PairingConfirmation)
QF_NAME(PairingAck)
QF_NAME(SyncRequest)
QF_NAME(PeerSyncEntry)
QF_NAME(SyncResponse)
#undef QF_NAME

// Field lists, in ascending field number. M is the message, const or not.
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, ClipMetadata>
void fields(V& v, M& m) {
  // The numbers are the wire contract, and the name serves only error texts. `str` and `bytes` are
  // sized and written alike, but reading a `str` fails on invalid UTF-8, so raw binary such as the
  // hash must be `bytes`. Numbers must stay below 16, because Sizer and Writer both give a key one
  // byte.
  v.str(1, "clip_id", m.clip_id);
  v.str(2, "origin_node_id", m.origin_node_id);
  v.i64(3, "timestamp_ms", m.timestamp_ms);
  v.rep_str(4, "mime_types", m.mime_types);
  v.i64(5, "payload_size_bytes", m.payload_size_bytes);
  v.bytes(6, "sha256_hash", m.sha256_hash);
  v.bytes(7, "nonce", m.nonce);
  v.boolean(8, "is_pinned", m.is_pinned);
  v.i64(9, "ttl_seconds", m.ttl_seconds);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, ClipAnnouncement>
void fields(V& v, M& m) {
  // An optional message, so being present with nothing set is kept apart from being absent; the
  // scalar and string fields have no such distinction.
  v.msg(1, "metadata", m.metadata);
  v.bytes(2, "preview_ciphertext", m.preview_ciphertext);
  v.bytes(3, "auth_tag", m.auth_tag);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, ClipAck>
void fields(V& v, M& m) {
  v.str(1, "clip_id", m.clip_id);
  v.boolean(2, "accepted", m.accepted);
  v.str(3, "rejection_reason", m.rejection_reason);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, PayloadRequest>
void fields(V& v, M& m) {
  v.str(1, "clip_id", m.clip_id);
  v.u64(2, "chunk_offset", m.chunk_offset);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, PayloadChunk>
void fields(V& v, M& m) {
  v.str(1, "clip_id", m.clip_id);
  v.u64(2, "chunk_index", m.chunk_index);
  v.u64(3, "total_chunks", m.total_chunks);
  // The position of this field in the record matters to decode_chunk_in_place, which recognises it
  // by its address.
  v.bytes(4, "chunk_ciphertext", m.chunk_ciphertext);
  v.bytes(5, "chunk_auth_tag", m.chunk_auth_tag);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, ClipRevocation>
void fields(V& v, M& m) {
  v.str(1, "clip_id", m.clip_id);
  v.str(2, "origin_node_id", m.origin_node_id);
  v.i64(3, "revoked_at_ms", m.revoked_at_ms);
  v.bytes(4, "signature", m.signature);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, RevocationAck>
void fields(V& v, M& m) {
  v.str(1, "clip_id", m.clip_id);
  v.boolean(2, "purged", m.purged);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, PairingRequest>
void fields(V& v, M& m) {
  v.str(1, "candidate_node_id", m.candidate_node_id);
  v.str(2, "friendly_name", m.friendly_name);
  // Listed as `str`, so a peer that puts raw binary here has its whole message refused by the
  // UTF-8 check.
  v.str(3, "certificate_der", m.certificate_der);
  v.u32(4, "pin_challenge", m.pin_challenge);
  v.str(5, "platform", m.platform);
  v.str(6, "version", m.version);
  v.bytes(7, "cpace_share", m.cpace_share);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, PairingResponse>
void fields(V& v, M& m) {
  v.boolean(1, "accepted", m.accepted);
  v.str(2, "host_node_id", m.host_node_id);
  v.str(3, "host_friendly_name", m.host_friendly_name);
  v.str(4, "certificate_der", m.certificate_der);
  v.str(5, "session_token", m.session_token);
  v.str(6, "platform", m.platform);
  v.str(7, "version", m.version);
  v.bytes(8, "cpace_share", m.cpace_share);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, PairingConfirmation>
void fields(V& v, M& m) {
  v.str(1, "session_token", m.session_token);
  v.u32(2, "entered_pin", m.entered_pin);
  v.bytes(3, "cpace_tag", m.cpace_tag);
  v.bytes(4, "sealed_fingerprint", m.sealed_fingerprint);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, PairingAck>
void fields(V& v, M& m) {
  v.boolean(1, "success", m.success);
  v.str(2, "assigned_mesh_id", m.assigned_mesh_id);
  v.str(3, "error_message", m.error_message);
  v.bytes(4, "cpace_tag", m.cpace_tag);
  v.bytes(5, "sealed_mesh_key", m.sealed_mesh_key);
  v.bytes(6, "sealed_fingerprint", m.sealed_fingerprint);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, SyncRequest>
void fields(V& v, M& m) {
  v.str(1, "mesh", m.mesh);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, PeerSyncEntry>
void fields(V& v, M& m) {
  v.str(1, "peer_id", m.peer_id);
  v.str(2, "host", m.host);
  v.u32(3, "port", m.port);
  v.str(4, "cert_fingerprint", m.cert_fingerprint);
  v.boolean(5, "is_trusted", m.is_trusted);
  v.i64(6, "paired_at_ms", m.paired_at_ms);
  v.str(7, "platform", m.platform);
  v.str(8, "version", m.version);
}
template <class V, class M>
  requires std::is_same_v<std::remove_const_t<M>, SyncResponse>
void fields(V& v, M& m) {
  // Repeated messages sit in a vector that moves its elements as it grows, which is why this
  // message is decoded without deferred fields.
  v.rep_msg(1, "clips", m.clips);
  v.rep_msg(2, "peers", m.peers);
  v.str(3, "mesh_id", m.mesh_id);
}

// Declared ahead because Sizer needs it for nested messages, while it needs Sizer itself.
template <class M>
size_t length_of(const M& m);

// Adds up the encoded size.
struct Sizer {
  size_t n = 0;
  // One byte of key, the length as a varint, then the content: 5 bytes of text count 1 + 1 + 5 =
  // 7, and 200 bytes count 1 + 2 + 200 = 203.
  void ld(size_t len) { n += 1 + varint_length(len) + len; }
  void str(uint32_t, const char*, const std::string& s) {
    // An empty string takes no bytes at all, and Writer::str must skip it on the same condition,
    // or the length prefix of an enclosing message would be wrong.
    if (!s.empty()) ld(s.size());
  }
  void bytes(uint32_t f, const char* name, const std::string& s) { str(f, name, s); }
  void boolean(uint32_t, const char*, bool b) {
    // One byte of key and one of value; false is left out and reads back as the default.
    if (b) n += 2;
  }
  void u32(uint32_t, const char*, uint32_t v) {
    if (v) n += 1 + varint_length(v);
  }
  void u64(uint32_t, const char*, uint64_t v) {
    if (v) n += 1 + varint_length(v);
  }
  // A negative value becomes a large unsigned one: -1 turns into 2^64 - 1, which takes a ten-byte
  // varint, 11 bytes with its key.
  void i64(uint32_t f, const char* name, int64_t v) { u64(f, name, static_cast<uint64_t>(v)); }
  template <class M>
  void msg(uint32_t, const char*, const std::optional<M>& m) {
    // Tests presence, not content: an empty message still counts two bytes, a key and a zero
    // length.
    if (m) ld(length_of(*m));
  }
  void rep_str(uint32_t, const char*, const std::vector<std::string>& v) {
    // Empty elements are counted too, unlike in `str`; leaving them out would change the number of
    // elements the reader gets.
    for (const auto& s : v) ld(s.size());
  }
  template <class M>
  void rep_msg(uint32_t, const char*, const std::vector<M>& v) {
    for (const auto& m : v) ld(length_of(m));
  }
};

template <class M>
size_t length_of(const M& m) {
  Sizer s;
  fields(s, m);
  return s.n;
}

// Appends the encoding.
struct Writer {
  std::string& out;
  // Field number and wire type share one byte: number 9 as a varint gives 9 << 3 = 72. Number 16
  // would give 128, which has the varint continuation bit set and would need a second byte.
  void key(uint32_t f, uint32_t wt) { out.push_back(static_cast<char>((f << 3) | wt)); }
  void ld(uint32_t f, std::string_view s) {
    key(f, kLengthDelimited);
    put_varint(out, s.size());
    out.append(s);
  }
  void str(uint32_t f, const char*, const std::string& s) {
    if (!s.empty()) ld(f, s);
  }
  void bytes(uint32_t f, const char* name, const std::string& s) { str(f, name, s); }
  void boolean(uint32_t f, const char*, bool b) {
    if (b) {
      key(f, kVarint);
      out.push_back(1);
    }
  }
  void u64(uint32_t f, const char*, uint64_t v) {
    if (v) {
      key(f, kVarint);
      put_varint(out, v);
    }
  }
  void u32(uint32_t f, const char* name, uint32_t v) { u64(f, name, v); }
  void i64(uint32_t f, const char* name, int64_t v) { u64(f, name, static_cast<uint64_t>(v)); }
  template <class M>
  void nested(uint32_t f, const M& m) {
    key(f, kLengthDelimited);
    // The length goes out before the body, so the nested message is sized first and nothing has to
    // be patched in afterwards. Each level is sized anew, so metadata inside a clip of a
    // SyncResponse is measured once for the clip's length and again for its own.
    put_varint(out, length_of(m));
    fields(*this, m);
  }
  template <class M>
  void msg(uint32_t f, const char*, const std::optional<M>& m) {
    if (m) nested(f, *m);
  }
  void rep_str(uint32_t f, const char*, const std::vector<std::string>& v) {
    for (const auto& s : v) ld(f, s);
  }
  template <class M>
  void rep_msg(uint32_t f, const char*, const std::vector<M>& v) {
    for (const auto& m : v) nested(f, m);
  }
};

template <class M>
void read_fields(Reader& r, M& m, const uint8_t* limit, int depth);

template <class M>
void read_nested(Reader& r, M& m, int depth) {
  // Each nested message passes on one level less, so input nested too deeply ends in an error
  // instead of exhausting the stack.
  if (depth <= 0) fail("recursion limit reached");
  // Reading the length moves `r.p`, so it has to happen before `r.p + len` is formed on the next
  // line.
  const size_t len = r.length();
  read_fields(r, m, r.p + len, depth - 1);
}

// Reads the value of one key into the field that has its number, if any.
template <class Owner>
struct FieldReader {
  Reader& r;
  uint32_t number;
  uint32_t wt;
  int depth;
  bool matched = false;

  template <class F>
  void guard(uint32_t f, const char* name, F&& read) {
    // `fields` offers every entry of the list; all but the one with the key's number return here
    // without touching the reader.
    if (f != number) return;
    matched = true;
    try {
      read();
    } catch (WireError& e) {
      // Caught by reference and rethrown, so the same error collects one pair per level, the
      // innermost field first.
      e.context.emplace_back(kName<Owner>, name);
      throw;
    }
  }
  std::string_view text() {
    check_wire_type(wt, kLengthDelimited);
    // The view points into the input buffer; callers copy it into the record at once.
    const std::string_view v = r.take(r.length());
    if (!qf::is_valid_utf8(v)) fail("invalid string value: data is not UTF-8 encoded");
    return v;
  }
  uint64_t number_value() {
    check_wire_type(wt, kVarint);
    return r.varint();
  }
  void str(uint32_t f, const char* name, std::string& s) {
    guard(f, name, [&] { s.assign(text()); });
  }
  void bytes(uint32_t f, const char* name, std::string& s) {
    guard(f, name, [&] {
      check_wire_type(wt, kLengthDelimited);
      const std::string_view v = r.take(r.length());
      // With deferral on, a large value is only noted as a view with the address of its field. The
      // field must therefore stay where it is until the list is settled, which holds for the
      // members of a record and of an optional that is filled once.
      if (r.deferred) {
        // A later occurrence replaces an earlier one, deferred or not.
        std::erase_if(*r.deferred, [&](const auto& d) { return d.first == &s; });
        if (v.size() >= r.defer_from) {
          // Drops what a smaller earlier occurrence may have copied here.
          s.clear();
          r.deferred->emplace_back(&s, v);
          return;
        }
      }
      s.assign(v);
    });
  }
  void boolean(uint32_t f, const char* name, bool& b) {
    // Any nonzero number counts as true, so 2 reads as true.
    guard(f, name, [&] { b = number_value() != 0; });
  }
  void u32(uint32_t f, const char* name, uint32_t& v) {
    // Keeps the low 32 bits of a longer varint: 2^32 + 5 reads as 5.
    guard(f, name, [&] { v = static_cast<uint32_t>(number_value()); });
  }
  void u64(uint32_t f, const char* name, uint64_t& v) {
    guard(f, name, [&] { v = number_value(); });
  }
  void i64(uint32_t f, const char* name, int64_t& v) {
    guard(f, name, [&] { v = static_cast<int64_t>(number_value()); });
  }
  // A repeated occurrence merges into the first: later scalars overwrite,
  // later lists append.
  template <class M>
  void msg(uint32_t f, const char* name, std::optional<M>& m) {
    guard(f, name, [&] {
      check_wire_type(wt, kLengthDelimited);
      // Emplaced only the first time; doing it again would discard the fields already read instead
      // of merging.
      if (!m) m.emplace();
      read_nested(r, *m, depth);
    });
  }
  void rep_str(uint32_t f, const char* name, std::vector<std::string>& v) {
    guard(f, name, [&] { v.emplace_back(text()); });
  }
  template <class M>
  void rep_msg(uint32_t f, const char* name, std::vector<M>& v) {
    guard(f, name, [&] {
      check_wire_type(wt, kLengthDelimited);
      // Read into a fresh local and appended once complete, so occurrences don't merge. A deferred
      // entry would point into this local and dangle after the move.
      M m;
      read_nested(r, m, depth);
      v.push_back(std::move(m));
    });
  }
};

template <class M>
void read_fields(Reader& r, M& m, const uint8_t* limit, int depth) {
  // Empty input skips the loop and leaves every field at its default, which is a valid message.
  while (r.p < limit) {
    const auto [number, wt] = r.key();
    FieldReader<M> fr{r, number, wt, depth};
    fields(fr, m);
    // Unknown numbers are stepped over, so a peer may send fields this list lacks.
    if (!fr.matched) r.skip_field(wt, number, depth);
  }
  // A field may run past the end of its message: if the message claims 3 bytes and its field takes
  // 5, `r.p` stops 2 beyond the limit and the input is refused here.
  if (r.p != limit) fail("delimited length exceeded");
}

}  // namespace

template <class M>
Result<M> decode(std::string_view bytes) {
  Reader r(bytes);
  M m;
  try {
    read_fields(r, m, r.end, kRecursionLimit);
  } catch (const WireError& e) {
    return Error(e.text());
  }
  return m;
}

template <class M>
Result<M> decode_owned(std::string&& bytes) {
  // Only messages whose large fields sit at the top (no repeated messages
  // that move while they are read) hand their buffer over.
  if constexpr (!std::is_same_v<M, ClipAnnouncement> && !std::is_same_v<M, PayloadChunk>) {
    return decode<M>(bytes);
  } else {
    std::vector<std::pair<std::string*, std::string_view>> deferred;
    Reader r(bytes);
    r.deferred = &deferred;
    M m;
    try {
      read_fields(r, m, r.end, kRecursionLimit);
    } catch (const WireError& e) {
      return Error(e.text());
    }
    // No large field was seen, so everything is already copied and the caller's buffer was not
    // moved from.
    if (deferred.empty()) return m;
    auto largest = std::max_element(deferred.begin(), deferred.end(),
                                    [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    // The other deferred values are copied first, since their views point into `bytes`, which is
    // about to be moved and shifted.
    for (auto it = deferred.begin(); it != deferred.end(); ++it)
      if (it != largest) it->first->assign(it->second);
    // The largest value becomes the buffer itself, moved to its front: its
    // capacity stays that of the whole message, so a caller may still append
    // a little (a tag) without a second buffer.
    const size_t at = static_cast<size_t>(largest->second.data() - bytes.data());
    const size_t length = largest->second.size();
    std::string buffer = std::move(bytes);
    // With a payload of 70000 bytes at offset 20 in a 70040-byte message, the erase leaves 70020
    // bytes and the resize cuts the last 20.
    buffer.erase(0, at);
    buffer.resize(length);
    *largest->first = std::move(buffer);
    return m;
  }
}

Result<PayloadChunk> decode_chunk_in_place(std::string_view bytes, std::string_view& ciphertext) {
  std::vector<std::pair<std::string*, std::string_view>> deferred;
  Reader r(bytes);
  r.deferred = &deferred;
  // A threshold of zero defers every bytes field, even an empty one, so the ciphertext is never
  // copied whatever its size.
  r.defer_from = 0;
  PayloadChunk m;
  try {
    read_fields(r, m, r.end, kRecursionLimit);
  } catch (const WireError& e) {
    return Error(e.text());
  }
  // Cleared so that a chunk without the field yields an empty view and not the caller's old one;
  // on a decode error the argument is left as it was.
  ciphertext = {};
  for (const auto& [field, value] : deferred) {
    if (field == &m.chunk_ciphertext) {
      ciphertext = value;
    } else {
      // The remaining bytes field, the tag, is copied, so only `ciphertext` depends on the input
      // staying alive.
      field->assign(value);
    }
  }
  return m;
}

// encode_to appends to what `out` already holds, while encode reserves the exact size first and so
// needs no regrowth. The last two lines instantiate the decode templates, whose bodies are visible
// only in this source file; a message left out of the list would fail to link.
#define QF_RPC_MESSAGE_CODEC(M)                                \
  void encode_to(const M& m, std::string& out) {               \
    Writer w{out};                                             \
    fields(w, m);                                              \
  }                                                            \
  std::string encode(const M& m) {                             \
    std::string out;                                           \
    out.reserve(length_of(m));                                 \
    encode_to(m, out);                                         \
    return out;                                                \
  }                                                            \
  size_t encoded_length(const M& m) { return length_of(m); }   \
  template Result<M> decode<M>(std::string_view);              \
  template Result<M> decode_owned<M>(std::string&&);
QF_RPC_FOR_EACH_MESSAGE(QF_RPC_MESSAGE_CODEC)
#undef QF_RPC_MESSAGE_CODEC

}  // namespace qf::rpc
