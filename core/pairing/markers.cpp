// Values the pairing host packs into text fields of its gRPC replies,
// separated by "|": "key:<64>" or "session-<64>", "mesh:<name>" or
// "mesh=<name>". Only the markers count, not the order of the fields.
#include "core/base/text.hpp"
#include "core/pairing/pairing.hpp"

namespace qf::pairing {

namespace {

// Finds a pairing key or a mesh name among "|"-separated fields of several texts. Each extractor
// passes first_field a lambda that judges one field, and the first field it accepts ends the
// search. A malformed field therefore only gets skipped, and a later one can still match. Texts
// are tried in argument order, so a match in the first outranks those in the others.
template <class F>
std::optional<std::string> first_field(std::string_view text, F&& pick) {
  for (size_t start = 0;;) {
    size_t bar = text.find('|', start);
    std::string_view field = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (auto v = pick(field)) return v;
    if (bar == std::string_view::npos) return std::nullopt;
    // After a trailing "|", start equals text.size(), which substr still allows: the last field is
    // then empty and the loop ends.
    start = bar + 1;
  }
}

}  // namespace

std::optional<std::string> extract_pairing_key_from_token(std::string_view first, std::string_view second) {
  auto key = [](std::string_view field) -> std::optional<std::string> {
    std::string_view rest;
    if (field.starts_with("key:")) rest = field.substr(4);
    else if (field.starts_with("session-")) rest = field.substr(8);
    else return std::nullopt;
    rest = trim(rest);
    // The length is judged after trimming, so blanks around the 64 characters do no harm.
    if (rest.size() != 64) return std::nullopt;
    return std::string(rest);
  };
  for (std::string_view text : {first, second})
    if (auto k = first_field(text, key)) return k;
  return std::nullopt;
}

std::optional<std::string> extract_pairing_mesh_from_token(std::string_view first, std::string_view second,
                                                            std::string_view third) {
  auto mesh = [](std::string_view field) -> std::optional<std::string> {
    // The size test comes first because field[4] is read next; "mesh=Home" yields "home".
    if (field.size() <= 4 || !field.starts_with("mesh") || (field[4] != ':' && field[4] != '=')) return std::nullopt;
    std::string v = unicode_lower(trim(field.substr(5)));
    if (v.empty()) return std::nullopt;
    return v;
  };
  for (std::string_view text : {first, second, third})
    if (auto m = first_field(text, mesh)) return m;
  return std::nullopt;
}

}  // namespace qf::pairing
