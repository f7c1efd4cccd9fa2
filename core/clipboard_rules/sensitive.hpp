#pragma once
// Password managers mark what they put on the clipboard with extra types that
// ask clipboard histories to stay away. Only the type names are looked at,
// never the content.

#include <string>
#include <vector>

namespace qf {

struct ClipboardTypeClass {
  bool sensitive = false;
  bool kde_hint = false;  // one of the two KDE hint names; implies sensitive
};

ClipboardTypeClass classify_clipboard_types(const std::vector<std::string>& types);

// QUILLFERN_TEST_SENSITIVE_CLIPBOARD forces the answer ("true"/"1",
// "false"/"0") or feeds a comma-separated type list; then the Wayland and the
// X11 type lists are asked.
bool is_clipboard_sensitive();

}  // namespace qf
