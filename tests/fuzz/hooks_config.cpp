// The reader of hooks.json: whatever the bytes, no crash; what it accepts
// writes back to text that reads to the same rules, and those rules match
// any clip text without breaking the matcher's promises (the handed-on text
// is the clip's text or a tail of it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/hooks/matching.hpp"
#include "core/hooks/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = qf::parse_hooks_config(text);
  if (!config) return 0;
  const std::string written = qf::serialize_hooks_config(*config);
  auto again = qf::parse_hooks_config(written);
  if (!again || !(*again == *config)) std::abort();
  if (qf::serialize_hooks_config(*again) != written) std::abort();

  for (std::string_view origin : {"local", "remote"}) {
    auto eval = qf::match_hook_rules(config->hooks, "default", origin, "text/plain", text);
    for (const auto& m : eval.matches) {
      if (!m.rule.enabled) std::abort();
      if (!text.ends_with(m.stripped_text)) std::abort();
      if (m.matched_prefix.size() > text.size()) std::abort();
      qf::HookDisposition combined = qf::combine_dispositions(eval.disposition, m.rule.disposition);
      if (combined != eval.disposition) std::abort();
    }
  }
  return 0;
}
