/*
 * Converts IPC requests and responses to compact JSON of the form {"type":...,"payload":...} and
 * back. Writing picks the type name by the variant's index, builds a payload tree and prints it.
 * Reading first runs the strict JSON parser, then scans the same text for the offsets of its
 * members; the Decoder takes values from the tree and uses the offsets to give errors a line and
 * column. Parsed and written trees are scrubbed afterwards, since they can hold clip text and
 * PINs.
 */
#include "core/ipc_records/records.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace qf::ipc {

using json::Json;

namespace {

// A name's position is the index of its alternative in IpcRequest and also the case number in
// decode_request. The three must change together: "Copy" stands at 2, so index 2 is written as
// "Copy" and read back by case 2.
constexpr std::array<std::string_view, 8> kRequestNames = {"Ping",     "Status",    "Copy",  "Paste",
                                                           "Pair",     "SetEngine", "Watch", "NotifyClip"};
// Bound in the same way to the order of IpcResponse and to the cases of decode_response.
constexpr std::array<std::string_view, 8> kResponseNames = {
    "Pong", "Status", "CopySuccess", "PasteSuccess", "PairResult", "SetEngineSuccess", "WatchSubscribed", "Error"};

// Scrubs every string of a tree before it is released.
void scrub(Json& v) {
  // Takes a reference to the string inside the tree, so the stored bytes are wiped and not a copy.
  // Arrays and objects are walked recursively; object keys are left as they are.
  if (v.is_string()) wipe(v.get_ref<std::string&>());
  else if (v.is_structured())
    for (auto& e : v) scrub(e);
}

// ---- writing ----

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Without a payload the key is left out altogether, so Ping becomes {"type":"Ping"}.
std::string write_record(std::string_view type, std::optional<Json> payload) {
  Json doc = Json::object();
  doc["type"] = std::string(type);
  if (payload) doc["payload"] = std::move(*payload);
  std::string out = json::compact(doc);
  scrub(doc);  // the tree held copies of clip text and PINs
  return out;
}

Json payload_of(const req::Copy& c) {
  Json p = Json::object();
  p["text"] = c.text;
  p["mime"] = c.mime;
  // An absent optional is written as null, not left out; opt_string reads both forms as absent.
  p["mesh"] = opt(c.mesh);
  p["skip_local_clipboard"] = c.skip_local_clipboard;
  p["disposition"] = opt(c.disposition);
  return p;
}
Json payload_of(const req::Paste& c) { return Json::object({{"target", opt(c.target)}}); }
Json payload_of(const req::Pair& c) { return Json::object({{"pin", c.pin}}); }
Json payload_of(const req::SetEngine& c) { return Json::object({{"engine", c.engine}}); }
Json payload_of(const req::Watch& c) {
  Json p = Json::object();
  p["mesh"] = opt(c.mesh);
  p["prefixes"] = Json::array();
  for (const auto& s : c.prefixes) p["prefixes"].push_back(s);
  p["case_sensitive"] = c.case_sensitive;
  p["strip_prefix"] = c.strip_prefix;
  p["disposition"] = opt(c.disposition);
  return p;
}
Json payload_of(const req::NotifyClip& c) {
  Json p = Json::object();
  p["clip_id"] = c.clip_id;
  p["mesh"] = c.mesh;
  p["disposition"] = opt(c.disposition);
  // Written only when true. The reader takes a missing key as false, so the value survives the
  // round trip.
  if (c.push) p["push"] = true;
  return p;
}
Json payload_of(const resp::Status& c) {
  Json p = Json::object();
  p["node_id"] = c.node_id;
  p["engine"] = c.engine;
  p["peers_count"] = c.peers_count;
  p["clips_count"] = c.clips_count;
  return p;
}
Json payload_of(const resp::CopySuccess& c) {
  Json p = Json::object();
  p["clip_id"] = c.clip_id;
  p["bytes"] = c.bytes;
  if (c.pushed) p["pushed"] = true;
  return p;
}
Json payload_of(const resp::PasteSuccess& c) {
  Json p = Json::object();
  p["text"] = c.text;
  p["mime"] = c.mime;
  return p;
}
Json payload_of(const resp::PairResult& c) {
  Json p = Json::object();
  p["success"] = c.success;
  p["message"] = c.message;
  return p;
}
Json payload_of(const resp::SetEngineSuccess& c) { return Json::object({{"engine", c.engine}}); }
Json payload_of(const resp::WatchSubscribed& c) {
  Json p = Json::object();
  p["mesh"] = c.mesh;
  p["disposition"] = c.disposition;
  return p;
}
Json payload_of(const resp::Error& c) { return Json::object({{"message", c.message}}); }

template <class V>
std::string serialize(const V& r, std::string_view name) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // A record without fields has no payload_of overload, and if constexpr keeps that call
        // from being compiled for it.
        if constexpr (std::is_empty_v<T>) return write_record(name, std::nullopt);
        else return write_record(name, payload_of(x));
      },
      r);
}

// ---- reading ----

// Where the members of an object lie in the text, so that messages can say
// where decoding stopped. Only run on text the JSON reader accepted (or
// refused for a repeated key), so the scan can be simple.
struct Member {
  std::string key;
  // Offsets into the scanned text, each end just past the last character. In {"a":5} key_end is 4,
  // value_begin 5 and value_end 6.
  size_t key_end = 0;
  size_t value_begin = 0, value_end = 0;
};
// For text that does not start with an object, both fields keep their defaults: no members and an
// end of 0.
struct ObjectScan {
  std::vector<Member> members;
  size_t end = 0;  // just past the closing brace
};

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}
// Starts on the opening quote and returns the position after the closing one, or the end of the
// text if there is none. A backslash skips the character after it, so an escaped quote does not
// end the string.
size_t skip_string(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}
// Returns the position just past one value. Objects and arrays are measured by bracket depth
// without regard to which kind of bracket closes, which is enough for text the parser has
// accepted.
size_t skip_value(std::string_view t, size_t i) {
  i = skip_ws(t, i);
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        // Strings are skipped whole so that brackets inside them do not count; the minus one makes
        // up for the loop's own increment.
        i = skip_string(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return t.size();
  }
  // Numbers, true, false and null run up to the next delimiter or white space.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r')
    ++i;
  return i;
}
std::string key_text(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  auto v = json::parse_strict(token);
  return v && v->is_string() ? v->get<std::string>() : std::string(token);
}
// Lists the members of the object at i in text order, repeated keys included, which the duplicate
// message in Decoder::syntax relies on. Nested objects are stepped over, not listed.
ObjectScan scan_object(std::string_view t, size_t i) {
  ObjectScan s;
  i = skip_ws(t, i);
  if (i >= t.size() || t[i] != '{') return s;
  i = skip_ws(t, i + 1);
  while (i < t.size() && t[i] != '}') {
    if (t[i] == ',') {
      i = skip_ws(t, i + 1);
      continue;
    }
    Member m;
    size_t k = i;
    i = skip_string(t, i);
    m.key = key_text(t.substr(k, i - k));
    m.key_end = i;
    i = skip_ws(t, i);
    if (i < t.size() && t[i] == ':') ++i;
    m.value_begin = skip_ws(t, i);
    m.value_end = skip_value(t, m.value_begin);
    i = skip_ws(t, m.value_end);
    s.members.push_back(std::move(m));
  }
  s.end = std::min(i + 1, t.size());
  return s;
}

// Decodes one line and words its errors. object() must run before the field readers, because it
// fills fields_, from which they take their error positions. The text is only viewed, so it must
// outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : t_(text) {}

  Error at(std::string msg, size_t end) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < end && i < t_.size(); ++i)
      if (t_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    return Error(fmt::format("{} at line {} column {}", msg, line, end - line_start));
  }

  // The JSON reader's own failures, reworded to end with the position.
  Error syntax(const Error& e) const {
    unsigned line = 0, col = 0;
    int used = 0;
    const std::string& m = e.message;
    // The %n is not counted in sscanf's result. `used` stays 0 when the text after the column
    // number does not match, hence the second test.
    if (std::sscanf(m.c_str(), "parse error at line %u, column %u: %n", &line, &col, &used) == 2 && used > 0) {
      std::string detail = m.substr(static_cast<size_t>(used));
      if (auto p = detail.find("syntax error while parsing "); p == 0) detail = detail.substr(27);
      return Error(fmt::format("{} at line {} column {}", detail, line, col));
    }
    // The prefix up to and including the backtick is 17 characters long, and one more closes the
    // name, which explains the 17 and 18 below.
    if (m.rfind("duplicate field `", 0) == 0) {
      // Name the repeated key where it stands, at the top or in the payload.
      std::string key = m.substr(17, m.size() - 18);
      auto top = scan_object(t_, 0);
      std::vector<const ObjectScan*> scans{&top};
      ObjectScan payload;
      for (const auto& mem : top.members)
        if (mem.key == "payload" && payload.members.empty()) payload = scan_object(t_, mem.value_begin);
      scans.push_back(&payload);
      // The top level is searched before the payload, and the second occurrence of the key gives
      // the position. If neither has one, the end of the text is used.
      for (const auto* s : scans) {
        int count = 0;
        for (const auto& mem : s->members)
          if (mem.key == key && ++count == 2) return at(m, mem.key_end);
      }
      return at(m, t_.size());
    }
    return at(m, t_.size());
  }

  template <size_t N>
  Result<std::pair<size_t, const Member*>> open(const Json& doc, const ObjectScan& top, std::string_view record,
                                                const std::array<std::string_view, N>& names) {
    if (!doc.is_object())
      return at(fmt::format("invalid type: {}, expected adjacently tagged enum {}", json::describe(doc), record),
                t_.size());
    // These point into top.members, and the payload pointer is returned, so the scan must outlive
    // the result. A null payload means that the key is absent.
    const Member* type = nullptr;
    const Member* payload = nullptr;
    for (const auto& m : top.members) {
      if (m.key == "type") type = &m;
      if (m.key == "payload") payload = &m;
    }
    if (!type) return at("missing field `type`", top.end);
    // The scan found the key, so the lookup in the tree finds it as well.
    const Json& tv = doc.at("type");
    if (!tv.is_string())
      return at(fmt::format("invalid type: {}, expected variant identifier", json::describe(tv)), type->value_end);
    const std::string& name = tv.get_ref<const std::string&>();
    for (size_t i = 0; i < N; ++i)
      if (names[i] == name) return std::make_pair(i, payload);
    std::string expected;
    for (size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return at(fmt::format("unknown variant `{}`, expected one of {}", name, expected), type->value_end);
  }

  // The payload of a unit variant: absent or null.
  Status unit(const Json& doc, const Member* payload, std::string_view record, std::string_view name) {
    if (!payload) return {};
    const Json& p = doc.at("payload");
    if (p.is_null()) return {};
    return at(fmt::format("invalid type: {}, expected unit variant {}::{}", json::describe(p), record, name),
              payload->value_end);
  }

  // The payload object of a struct variant.
  Result<Json*> object(Json& doc, const ObjectScan& top, const Member* payload, std::string_view record,
                       std::string_view name) {
    if (!payload) return at("missing field `payload`", top.end);
    Json& p = doc.at("payload");
    if (!p.is_object())
      return at(fmt::format("invalid type: {}, expected struct variant {}::{}", json::describe(p), record, name),
                payload->value_end);
    // From here on the field readers look up positions among the payload's members and no longer
    // at the top level.
    fields_ = scan_object(t_, payload->value_begin);
    return &p;
  }

  // Field readers: absent fields are told apart from present ones; a present
  // field of the wrong type fails where its value ends.
  size_t field_end(std::string_view key) const {
    for (const auto& m : fields_.members)
      if (m.key == key) return m.value_end;
    // A key that is not in the scan is reported at the end of the payload object.
    return fields_.end;
  }
  Error missing(std::string_view key) const { return at(fmt::format("missing field `{}`", key), fields_.end); }
  Error bad(std::string_view key, const Json& v, std::string_view expected) const {
    return at(fmt::format("invalid type: {}, expected {}", json::describe(v), expected), field_end(key));
  }

  Result<std::optional<std::string>> opt_string(Json& p, std::string_view key) {
    auto it = p.find(std::string(key));
    if (it == p.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return bad(key, *it, "a string");
    // Moved out of the tree, so a field can be read only once and its text is not duplicated.
    return std::optional<std::string>(std::move(it->get_ref<std::string&>()));
  }
  // The default stands in for an absent key only. An explicit null is a wrong type here, unlike in
  // opt_string.
  Result<std::string> string(Json& p, std::string_view key, std::optional<std::string> dflt = std::nullopt) {
    auto it = p.find(std::string(key));
    if (it == p.end()) {
      if (dflt) return *dflt;
      return missing(key);
    }
    if (!it->is_string()) return bad(key, *it, "a string");
    return std::move(it->get_ref<std::string&>());
  }
  Result<bool> boolean(Json& p, std::string_view key, std::optional<bool> dflt = std::nullopt) {
    auto it = p.find(std::string(key));
    if (it == p.end()) {
      if (dflt) return *dflt;
      return missing(key);
    }
    if (!it->is_boolean()) return bad(key, *it, "a boolean");
    return it->get<bool>();
  }
  Result<uint64_t> count(Json& p, std::string_view key) {
    auto it = p.find(std::string(key));
    if (it == p.end()) return missing(key);
    auto r = json::to_uint(*it, UINT64_MAX, "u64");
    // Keeps the converter's own message and adds where the value ends.
    if (!r) return at(r.error().message, field_end(key));
    return *r;
  }
  // An absent key gives an empty list, while null is an error. A wrong element is reported at the
  // end of the whole array, as only members have recorded positions.
  Result<std::vector<std::string>> strings(Json& p, std::string_view key) {
    auto it = p.find(std::string(key));
    if (it == p.end()) return std::vector<std::string>{};
    if (!it->is_array()) return bad(key, *it, "a sequence");
    std::vector<std::string> out;
    for (auto& e : *it) {
      if (!e.is_string()) return bad(key, e, "a string");
      out.push_back(std::move(e.get_ref<std::string&>()));
    }
    return out;
  }

 private:
  std::string_view t_;
  ObjectScan fields_;
};

// The parsed tree of a line, scrubbed whatever happens to the decode.
struct ParsedLine {
  Json doc;
  ~ParsedLine() { scrub(doc); }
};

Result<IpcRequest> decode_request(Decoder& d, Json& doc, const ObjectScan& top) {
  static constexpr std::string_view R = "IpcRequest";
  QF_TRY(which, d.open(doc, top, R, kRequestNames));
  auto [index, payload] = which;
  std::string_view name = kRequestNames[index];
  // The variants without a payload are settled first, because object() below fails when the
  // payload is missing.
  switch (index) {
    case 0:
      QF_CHECK(d.unit(doc, payload, R, name));
      return IpcRequest(req::Ping{});
    case 1:
      QF_CHECK(d.unit(doc, payload, R, name));
      return IpcRequest(req::Status{});
    default:
      break;
  }
  QF_TRY(p, d.object(doc, top, payload, R, name));
  switch (index) {
    case 2: {
      // Fields are read one after another and the first failure returns, so this order decides
      // which error is reported when several fields are wrong.
      req::Copy c;
      QF_TRY(text, d.string(*p, "text"));
      QF_TRY(mime, d.string(*p, "mime"));
      QF_TRY(mesh, d.opt_string(*p, "mesh"));
      QF_TRY(skip, d.boolean(*p, "skip_local_clipboard", false));
      QF_TRY(disp, d.opt_string(*p, "disposition"));
      c.text = std::move(text);
      c.mime = std::move(mime);
      c.mesh = std::move(mesh);
      c.skip_local_clipboard = skip;
      c.disposition = std::move(disp);
      return IpcRequest(std::move(c));
    }
    case 3: {
      QF_TRY(target, d.opt_string(*p, "target"));
      return IpcRequest(req::Paste{std::move(target)});
    }
    case 4: {
      QF_TRY(pin, d.string(*p, "pin"));
      return IpcRequest(req::Pair{std::move(pin)});
    }
    case 5: {
      QF_TRY(engine, d.string(*p, "engine"));
      return IpcRequest(req::SetEngine{std::move(engine)});
    }
    case 6: {
      req::Watch w;
      QF_TRY(mesh, d.opt_string(*p, "mesh"));
      QF_TRY(prefixes, d.strings(*p, "prefixes"));
      QF_TRY(cs, d.boolean(*p, "case_sensitive", false));
      QF_TRY(strip, d.boolean(*p, "strip_prefix", false));
      QF_TRY(disp, d.opt_string(*p, "disposition"));
      w.mesh = std::move(mesh);
      w.prefixes = std::move(prefixes);
      w.case_sensitive = cs;
      w.strip_prefix = strip;
      w.disposition = std::move(disp);
      return IpcRequest(std::move(w));
    }
    // Index 7, NotifyClip: open() only returns indexes within the name table, and the others have
    // been handled above.
    default: {
      req::NotifyClip n;
      QF_TRY(clip_id, d.string(*p, "clip_id"));
      QF_TRY(mesh, d.string(*p, "mesh", std::string()));
      QF_TRY(disp, d.opt_string(*p, "disposition"));
      QF_TRY(push, d.boolean(*p, "push", false));
      n.clip_id = std::move(clip_id);
      n.mesh = std::move(mesh);
      n.disposition = std::move(disp);
      n.push = push;
      return IpcRequest(std::move(n));
    }
  }
}

Result<IpcResponse> decode_response(Decoder& d, Json& doc, const ObjectScan& top) {
  static constexpr std::string_view R = "IpcResponse";
  QF_TRY(which, d.open(doc, top, R, kResponseNames));
  auto [index, payload] = which;
  std::string_view name = kResponseNames[index];
  // Pong is the only response without a payload; the rest must carry an object.
  if (index == 0) {
    QF_CHECK(d.unit(doc, payload, R, name));
    return IpcResponse(resp::Pong{});
  }
  QF_TRY(p, d.object(doc, top, payload, R, name));
  switch (index) {
    case 1: {
      QF_TRY(node_id, d.string(*p, "node_id"));
      QF_TRY(engine, d.string(*p, "engine"));
      QF_TRY(peers, d.count(*p, "peers_count"));
      QF_TRY(clips, d.count(*p, "clips_count"));
      return IpcResponse(resp::Status{std::move(node_id), std::move(engine), peers, clips});
    }
    case 2: {
      QF_TRY(clip_id, d.string(*p, "clip_id"));
      QF_TRY(bytes, d.count(*p, "bytes"));
      QF_TRY(pushed, d.boolean(*p, "pushed", false));
      return IpcResponse(resp::CopySuccess{std::move(clip_id), bytes, pushed});
    }
    case 3: {
      QF_TRY(text, d.string(*p, "text"));
      QF_TRY(mime, d.string(*p, "mime"));
      return IpcResponse(resp::PasteSuccess{std::move(text), std::move(mime)});
    }
    case 4: {
      QF_TRY(success, d.boolean(*p, "success"));
      QF_TRY(message, d.string(*p, "message"));
      return IpcResponse(resp::PairResult{success, std::move(message)});
    }
    case 5: {
      QF_TRY(engine, d.string(*p, "engine"));
      return IpcResponse(resp::SetEngineSuccess{std::move(engine)});
    }
    case 6: {
      QF_TRY(mesh, d.string(*p, "mesh"));
      QF_TRY(disp, d.string(*p, "disposition"));
      return IpcResponse(resp::WatchSubscribed{std::move(mesh), std::move(disp)});
    }
    default: {
      QF_TRY(message, d.string(*p, "message"));
      return IpcResponse(resp::Error{std::move(message)});
    }
  }
}

// The shared path of both parsers. Error positions count from the trimmed text, so white space
// before the record does not shift the column.
template <class R, class F>
Result<R> decode(std::string_view line, F&& body) {
  std::string_view t = trim(line);
  Decoder d(t);
  if (t.empty()) return Error("EOF while parsing a value at line 1 column 0");
  auto parsed = json::parse_strict(t);
  if (!parsed) return d.syntax(parsed.error());
  // Takes over the tree before anything else can fail, so its strings are scrubbed on each return
  // from the body.
  ParsedLine holder{std::move(parsed).value()};
  ObjectScan top = scan_object(t, 0);
  return body(d, holder.doc, top);
}

// Clears only the fields that hold clip text or a PIN and leaves the other records untouched. A
// new record with such a field needs its own branch here.
template <class V>
void wipe_record(V& r) {
  std::visit(
      [](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, req::Copy>) {
          wipe(x.text);
        } else if constexpr (std::is_same_v<T, req::Pair>) {
          wipe(x.pin);
        } else if constexpr (std::is_same_v<T, resp::PasteSuccess>) {
          wipe(x.text);
        }
      },
      r);
}

}  // namespace

std::string_view variant_name(const IpcRequest& r) { return kRequestNames[r.index()]; }
std::string_view variant_name(const IpcResponse& r) { return kResponseNames[r.index()]; }

std::string serialize_ipc_request(const IpcRequest& r) { return serialize(r, variant_name(r)); }
std::string serialize_ipc_response(const IpcResponse& r) { return serialize(r, variant_name(r)); }

Result<IpcRequest> parse_ipc_request(std::string_view line) {
  return decode<IpcRequest>(line, decode_request);
}
Result<IpcResponse> parse_ipc_response(std::string_view line) {
  return decode<IpcResponse>(line, decode_response);
}

void wipe(std::string& s) {
  // Grows the string to its full capacity first, so that bytes left over from longer earlier
  // contents are cleared too. This does not reallocate, and sodium_memzero is not optimised away
  // as a plain memset before clear() could be.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}
void wipe(IpcRequest& r) { wipe_record(r); }
void wipe(IpcResponse& r) { wipe_record(r); }

}  // namespace qf::ipc
