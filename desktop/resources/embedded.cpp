/*
 * Builds three files into the program's read-only data and hands each out as a view of the bytes
 * between its two labels. Nothing is copied or read from disk at run time, and the views stay
 * valid for the whole run.
 */
#include "desktop/resources/embedded.hpp"

// Each file becomes a read-only symbol pair (start, end) through the
// assembler's .incbin; the paths come from the build (CMakeLists.txt).
#define QF_EMBED(name, file)                                          \
  __asm__(".pushsection .rodata.qf_" #name ", \"a\", @progbits\n"   \
          ".balign 16\n"                                              \
          ".global qf_embedded_" #name "_start\n"                     \
          "qf_embedded_" #name "_start:\n"                            \
          ".incbin \"" file "\"\n"                                    \
          ".global qf_embedded_" #name "_end\n"                       \
          "qf_embedded_" #name "_end:\n"                              \
          ".byte 0\n"                                                 \
          ".popsection\n");                                           \
  extern "C" const char qf_embedded_##name##_start[];                 \
  extern "C" const char qf_embedded_##name##_end[];

// The file argument must expand to a string literal, since it is joined into the assembler text;
// the name becomes part of both symbols, which the accessors below refer to.
QF_EMBED(app_icon, QF_APP_ICON_FILE)
QF_EMBED(tray_pixmaps, QF_TRAY_PIXMAPS_FILE)
QF_EMBED(history_gui, QF_HISTORY_GUI_FILE)

namespace qf::resources {

namespace {
// The end label stands before the added zero byte, so a 10-byte file gives a length of 10.
std::string_view span(const char* start, const char* end) {
  return std::string_view(start, static_cast<size_t>(end - start));
}
}  // namespace

std::string_view app_icon_png() { return span(qf_embedded_app_icon_start, qf_embedded_app_icon_end); }
std::string_view tray_pixmap_bytes() { return span(qf_embedded_tray_pixmaps_start, qf_embedded_tray_pixmaps_end); }
std::string_view history_gui_script() { return span(qf_embedded_history_gui_start, qf_embedded_history_gui_end); }

}  // namespace qf::resources
