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
// this one appends in O(1) and refuses a key given twice.
class StrictBuilder {
 public:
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
      error = fmt::format("duplicate field `{}`", k);
      return false;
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
  };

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
    auto& obj = f.value->get_ref<Json::object_t&>();
    auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(obj);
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
    Json* at = place(std::move(container));
    stack_.push_back(Frame{at, {}, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  StrictBuilder b;
  bool ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (!ok) return Error(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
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
