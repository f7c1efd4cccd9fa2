#include "core/base/json.hpp"

#include <cmath>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace qf::json {

namespace {

constexpr size_t kMaxDepth = 128;

// Builds the document in one pass. nlohmann's own DOM builder inserts each
// member with a linear search of the object's keys (quadratic on a vault
// index of thousands of clips) and keeps the last of two equal keys silently;
// this one appends in O(1) and refuses a key given twice (except in the maps
// a caller names in LastEntryWins, where the later entry replaces the earlier).
class StrictBuilder {
 public:
  explicit StrictBuilder(const LastEntryWins* keep_later = nullptr) : keep_later_(keep_later) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;
  std::string error;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t&) {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      if (!f.later_wins) {
        error = fmt::format("duplicate field `{}`", k);
        return false;
      }
      // No child of this object is open now, so erasing moves nothing that
      // the stack points to.
      f.value->erase(k);
    }
    f.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      what = what.substr(p + 2);
    error = what;
    return false;
  }

 private:
  struct Frame {
    Json* value;
    std::unordered_set<std::string> keys;
    std::string key;
    bool later_wins = false;
    std::vector<size_t> live;  // indices into keep_later_->maps
  };

  static std::vector<std::pair<const std::string, Json>>& members(Json& obj) {
    return static_cast<std::vector<std::pair<const std::string, Json>>&>(obj.get_ref<Json::object_t&>());
  }

  // For an object about to be opened: the chains of keep_later_ it lies on
  // (`live`, for its children), and whether it ends one of them. Only the
  // open frame's key is read: the keys of frames further up have been handed
  // to their members already.
  void match_chains(const Json& container, Frame& frame) const {
    if (!keep_later_ || !container.is_object()) return;
    const size_t depth = stack_.size();
    auto consider = [&](size_t i) {
      const auto& chain = keep_later_->maps[i];
      if (depth > 0 && chain[depth - 1] != stack_.back().key) return;
      if (chain.size() == depth)
        frame.later_wins = true;
      else
        frame.live.push_back(i);
    };
    if (depth == 0) {
      for (size_t i = 0; i < keep_later_->maps.size(); ++i) consider(i);
    } else if (stack_.back().value->is_object()) {
      for (size_t i : stack_.back().live) consider(i);
    }
  }

  // Places a value in the container being built; returns where it now lives.
  // Pointers to containers on the stack stay valid: a parent is only appended
  // to after its open child has been closed.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      auto& arr = f.value->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& vec = members(*f.value);
    vec.emplace_back(std::move(f.key), std::move(v));
    return &vec.back().second;
  }
  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    if (stack_.size() >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    Frame frame{nullptr, {}, {}, false, {}};
    match_chains(container, frame);
    frame.value = place(std::move(container));
    stack_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const LastEntryWins* keep_later_;
  std::vector<Frame> stack_;
};

Result<Json> parse_with(std::string_view text, const LastEntryWins* keep_later) {
  StrictBuilder b(keep_later);
  bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (!ok) return Error(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_with(text, nullptr); }

Result<Json> parse_strict(std::string_view text, const LastEntryWins& keep_later) {
  return parse_with(text, &keep_later);
}

std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

static Error invalid_type(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Result<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::string> to_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<double> to_double(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

Result<int64_t> to_int(const Json& v, int64_t min, int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max))
      return Error(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < min || i > max) return Error(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    return i;
  }
  return invalid_type(v, expected);
}

Result<uint64_t> to_uint(const Json& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return Error(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return u;
  }
  if (v.is_number_integer()) {
    // nlohmann stores non-negative literals as unsigned, so this is negative.
    return Error(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), expected));
  }
  return invalid_type(v, expected);
}

Result<std::vector<std::string>> to_string_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    QF_TRY(s, to_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<Record> Record::open(const Json& v, std::string_view record_name,
                            std::initializer_list<std::string_view> fields) {
  Record r;
  r.name_ = std::string(record_name);
  if (v.is_object()) {
    for (auto f : fields) {
      auto it = v.find(std::string(f));
      r.values_.emplace_back(f, it == v.end() ? nullptr : &*it);
    }
    return r;
  }
  if (v.is_array()) {
    if (v.size() > fields.size())
      return Error(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    size_t i = 0;
    for (auto f : fields) {
      r.values_.emplace_back(f, i < v.size() ? &v[i] : nullptr);
      ++i;
    }
    // In the array form a missing trailing value is an error, not a default.
    if (v.size() < fields.size())
      return Error(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record_name,
                               fields.size()));
    return r;
  }
  return invalid_type(v, fmt::format("struct {}", record_name));
}

const Json* Record::find(std::string_view field) const {
  for (const auto& [name, value] : values_)
    if (name == field) return value;
  return nullptr;
}

std::string Record::missing(std::string_view field) const { return fmt::format("missing field `{}`", field); }

}  // namespace qf::json
