/*
 * Picks the program path that generated desktop files will call, quotes it for the different file
 * formats, and finds the XDG homes and sets file modes. The escaping functions work byte by byte
 * and touch only ASCII characters, so UTF-8 sequences pass through whole. Each target format needs
 * its own function, and a value should go through it once, since a second pass would escape the
 * escapes.
 */
#include "desktop/integration/exec_quote.hpp"

#include <sys/stat.h>

#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qf::integration {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to an installed copy counts and a dangling one does not.
bool exists_any(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool regular_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// With double_percent, 5%$x becomes "5%%\$x"; without it, "5%\$x". The surrounding quotes are part
// of the result.
std::string quote(std::string_view value, bool double_percent) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
    if (c == '%' && double_percent) out.push_back('%');
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string detect_file_manager_binary_path() {
  // Asked first because a running AppImage executes from a temporary mount, while APPIMAGE names
  // the lasting file.
  if (auto app = env_raw("APPIMAGE"); app && !app->empty() && (*app)[0] == '/' && regular_file(*app)) return *app;
  for (const char* installed : {"/usr/local/bin/quillfern", "/usr/bin/quillfern"}) {
    if (exists_any(installed)) return installed;
  }
  if (auto home = env_raw("HOME")) {
    fs::path local = fs::path(*home) / ".local/bin/quillfern";
    if (exists_any(local)) return utf8_lossy(local.native());
  }
  if (auto exe = current_exe_path()) {
    // A mount path disappears when the AppImage exits, so an entry holding it would stop working.
    // The name test keeps out other executables that link this code.
    if (!exe->starts_with("/tmp/.mount_") && exe->find("/.mount_QuillFern") == std::string::npos &&
        fs::path(*exe).filename() == "quillfern")
      return utf8_lossy(*exe);
  }
  return "quillfern";
}

std::string quote_exec_arg(std::string_view value) { return quote(value, true); }
std::string quote_command_arg(std::string_view value) { return quote(value, false); }

// Adds no quotes itself; the script text around the value must supply them.
std::string escape_for_sh_double_quotes(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Quotes are left alone, so the result suits element text, not attribute values. Existing entities
// are escaped again: "&lt;" becomes "&amp;lt;".
std::string xml_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

namespace {

// An empty variable counts as unset, as the XDG rules say.
std::optional<fs::path> xdg_home(const char* variable, const char* under_home) {
  // With the variable empty and HOME=/home/u, ".config" gives /home/u/.config.
  if (auto v = env_raw(variable); v && !v->empty()) return fs::path(*v);
  if (auto h = env_raw("HOME"); h && !h->empty()) return fs::path(*h) / under_home;
  return std::nullopt;
}

// Never through a link: a planted link must not lend its target our mode.
void set_mode(const fs::path& path, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) (void)::chmod(path.c_str(), mode);
}

}  // namespace

std::optional<fs::path> data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }

void restrict_file_mode(const fs::path& path) { set_mode(path, 0600); }
void make_owner_executable(const fs::path& path) { set_mode(path, 0700); }

}  // namespace qf::integration
