#include "core/base/unicode_data.hpp"

#include <new>

#include <unicode/ucasemap.h>
#include <unicode/uvernum.h>

#include "core/base/lazy_library.hpp"

namespace qf {
namespace {

// ICU's functions carry its major version in their names (u_charType is a
// macro for u_charType_72 and so on); spelling the macro makes the name the
// headers we were built against use.
#define QF_ICU_SYMBOL_TEXT(name) #name
#define QF_ICU_SYMBOL(name) QF_ICU_SYMBOL_TEXT(name)

struct Icu {
  decltype(&u_charType) char_type = nullptr;
  decltype(&u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&ucasemap_utf8ToUpper) to_upper = nullptr;
  decltype(&ucasemap_utf8ToLower) to_lower = nullptr;
  // The root locale's map; only read after it is made, which ICU allows from
  // any number of threads.
  const UCaseMap* root = nullptr;
};

template <class F>
F function(void* lib, const char* name) {
  return reinterpret_cast<F>(library_symbol_or_exit(lib, name));
}
#define QF_ICU_FUNCTION(lib, name) function<decltype(&name)>(lib, QF_ICU_SYMBOL(name))

const Icu& icu() {
  static const Icu loaded = [] {
    void* lib = load_library_or_exit("libicuuc.so." U_ICU_VERSION_SHORT);
    Icu i;
    i.char_type = QF_ICU_FUNCTION(lib, u_charType);
    i.has_binary_property = QF_ICU_FUNCTION(lib, u_hasBinaryProperty);
    i.to_upper = QF_ICU_FUNCTION(lib, ucasemap_utf8ToUpper);
    i.to_lower = QF_ICU_FUNCTION(lib, ucasemap_utf8ToLower);
    UErrorCode err = U_ZERO_ERROR;
    i.root = QF_ICU_FUNCTION(lib, ucasemap_open)("", 0, &err);
    // Opening the root locale's map fails only when memory runs out.
    if (U_FAILURE(err) || !i.root) throw std::bad_alloc();
    return i;
  }();
  return loaded;
}

#undef QF_ICU_FUNCTION
#undef QF_ICU_SYMBOL
#undef QF_ICU_SYMBOL_TEXT

using CaseMapFn = decltype(&ucasemap_utf8ToUpper);

std::string case_map(CaseMapFn map, std::string_view s) {
  std::string out(s.size(), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = map(icu().root, out.data(), static_cast<int32_t>(out.size()), s.data(),
                    static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    // Mapping valid UTF-8 fails only when memory runs out.
    if (U_FAILURE(err)) throw std::bad_alloc();
    out.resize(static_cast<size_t>(n));
    return out;
  }
  throw std::bad_alloc();
}

}  // namespace

UCharCategory unicode_char_type(char32_t cp) {
  return static_cast<UCharCategory>(icu().char_type(static_cast<UChar32>(cp)));
}

bool unicode_has_binary_property(char32_t cp, UProperty which) {
  return icu().has_binary_property(static_cast<UChar32>(cp), which) != 0;
}

std::string unicode_case_upper(std::string_view utf8) { return case_map(icu().to_upper, utf8); }
std::string unicode_case_lower(std::string_view utf8) { return case_map(icu().to_lower, utf8); }

}  // namespace qf
