#include "core/base/json.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

namespace qf::json {

namespace {

constexpr int kMaxDepth = 128;

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  // nlohmann keeps the last of two equal keys silently; the callback sees
  // every key and refuses the second.
  std::vector<std::set<std::string>> seen;
  int depth = 0;
  auto cb = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        if (++depth > kMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::array_start:
        if (++depth > kMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_end:
        seen.pop_back();
        --depth;
        break;
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return Error(fmt::format("duplicate field `{}`", d.key));
  } catch (const TooDeep&) {
    return Error("recursion limit exceeded");
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      what = what.substr(p + 2);
    return Error(what);
  }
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
