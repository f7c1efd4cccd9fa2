/*
 * Picks a way to type a text by walking a row of typing functions and returning the tier of the
 * first that succeeds. The display variables choose the row, and the functions come in through
 * TypingTiers, so the order is kept apart from the ways themselves. A tier's error or exception
 * only moves the loop on.
 */
#include "desktop/input/synthesize.hpp"

#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "desktop/input/portal.hpp"
#include "desktop/input/tools.hpp"
#include "desktop/input/virtual_keyboard.hpp"
#include "desktop/input/xtest.hpp"

namespace qf::input {

namespace {

bool counts_as_set(const char* name) {
  auto v = env_raw(name);
  return v && is_valid_utf8(*v);
}

struct Tier {
  // Points into the caller's TypingTiers, which must outlive the row.
  const std::function<Status(std::string_view)>* run;
  InputTier value;
};

}  // namespace

bool wayland_session() { return counts_as_set("WAYLAND_DISPLAY"); }
bool x11_session() { return counts_as_set("DISPLAY"); }

TypingTiers system_typing_tiers() {
  return {type_text_portal, type_text_uinput, type_text_xtest, type_text_wtype, type_text_xdotool};
}

Result<InputTier> synthesize_text_input(std::string_view text) {
  return synthesize_text_input_with(text, system_typing_tiers());
}

Result<InputTier> synthesize_text_input_with(std::string_view text, const TypingTiers& t) {
  if (text.empty()) return InputTier::kExternalTool;
  const bool wayland = wayland_session(), x11 = x11_session();
  std::vector<Tier> row;
  const char* failure;
  if (wayland && x11) {
    // wtype and xdotool share kExternalTool, so the result does not tell which of them typed.
    row = {{&t.portal, InputTier::kPortal}, {&t.uinput, InputTier::kUinput}, {&t.xtest, InputTier::kXTest},
           {&t.wtype, InputTier::kExternalTool}, {&t.xdotool, InputTier::kExternalTool}};
    failure = "All Wayland/X11 input synthesis tiers failed";
  } else if (wayland) {
    row = {{&t.portal, InputTier::kPortal}, {&t.uinput, InputTier::kUinput}, {&t.wtype, InputTier::kExternalTool}};
    failure = "All Wayland/X11 input synthesis tiers failed";
  } else if (x11) {
    // With X11 alone, X test goes ahead of the virtual keyboard, and the portal and wtype are left
    // out.
    row = {{&t.xtest, InputTier::kXTest}, {&t.uinput, InputTier::kUinput}, {&t.xdotool, InputTier::kExternalTool}};
    failure = "All X11 input synthesis tiers failed";
  } else {
    return Error("No graphical display server detected for input synthesis");
  }
  for (const Tier& tier : row) {
    // Calling an empty std::function would throw; the test lets a caller leave a tier out.
    if (!*tier.run) continue;
    try {
      if ((*tier.run)(text)) return tier.value;
    } catch (...) {
      // A tier that throws failed like any other.
    }
  }
  return Error(failure);
}

}  // namespace qf::input
