/*
 * Builds the text of the hook commands: one aligned line per rule, and quoted strings in which
 * invisible characters become readable escapes. It also maps the pass-via word to its enum value.
 */
#include <fmt/format.h>

#include "cli/hook_command/hook_command.hpp"
#include "core/base/text.hpp"
#include "core/base/unicode_data.hpp"

namespace qf {

namespace {

// Filled with spaces to `width` characters; a longer text stays whole.
std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  // Counted in characters, since a byte count would pad "é" one space short.
  const size_t chars = utf8_length(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Format characters are included because they are as invisible as controls, for instance the
// zero-width joiner or the marks that reverse text direction.
bool is_control_or_format(char32_t cp) {
  auto type = unicode_char_type(cp);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

}  // namespace

std::string hook_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    // On failure the loop still moves on by `len`, so it ends only if the decoder sets that to at
    // least 1.
    if (!decode_utf8(s, i, cp, len)) {
      // Not reached with checked text; shown rather than passed through.
      out += "\\u{fffd}";
      i += len;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_control_or_format(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
          out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string format_hook_list_line(const HookRule& rule) {
  std::string action;
  // Exec and webhook are the two cases handled; with a further action type std::get would throw
  // until it has a branch here.
  if (const auto* e = std::get_if<HookExecAction>(&rule.action))
    action = fmt::format("exec({}, via={})", hook_quoted(e->command), pass_via_member_name(e->pass_via));
  else
    action = fmt::format("webhook({})", std::get<HookWebhookAction>(rule.action).url);
  // A rule without meshes is shown like one that names "*".
  const std::string meshes = rule.meshes.empty() ? std::string("*") : join(rule.meshes, ",");
  return fmt::format("  • [{}] {} mesh={} prefix=[{}] disp={} strip={} -> {}\n",
                     rule.enabled ? "ENABLED " : "DISABLED", padded(rule.id, 18), padded(meshes, 8),
                     rule.match_prefix ? *rule.match_prefix : std::string("*"), disposition_word(rule.disposition),
                     rule.strip_prefix ? "true" : "false", action);
}

HookPassVia parse_pass_via_word(std::string_view word) {
  // " ENV " is trimmed and lowered to "env" and gives kEnvOnly.
  const std::string w = ascii_lower(trim(word));
  if (w == "stdin_or_arg" || w == "stdin-or-arg") return HookPassVia::kStdinOrArg;
  if (w == "env_only" || w == "env-only" || w == "env") return HookPassVia::kEnvOnly;
  if (w == "arg") return HookPassVia::kArg;
  return HookPassVia::kStdin;
}

}  // namespace qf
