/*
 * Reduces HTML or RTF to one run of plain text. html_to_text first makes the payload valid UTF-8,
 * which rtf_reader relies on, then picks a reader. Both are single-pass scanners rather than full
 * parsers: they put a space where a block or line ends and leave it to collapse_white_space to
 * tidy the result.
 */
#include "core/vault/html_text.hpp"

#include <vector>

#include "core/base/text.hpp"

namespace qf::vault {

namespace {

// Built by appending: GCC 12's -O2 -Wrestrict takes in-place replace() and
// "literal" + std::string for overlapping copies (a false positive).
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}


// Whole style, script and head elements go first, since dropping only their tags would leave their
// contents as text. Each becomes a space so that the words around it stay apart.
std::string html_reader(std::string text) {
  for (std::string_view name : {"style", "script", "head"}) {
    for (;;) {
      // Recomputed on each round because the cut shifts the offsets, which are found in `lower`
      // but applied to `text`.
      std::string lower = ascii_lower(text);
      std::string opening("<");
      opening.append(name);
      size_t open = lower.find(opening);
      if (open == std::string::npos) break;
      std::string closing("</");
      closing.append(name).append(">");
      size_t close = lower.find(closing, open);
      // Without a closing tag nothing is cut; the loop must end here or it would find the same
      // opening forever.
      if (close == std::string::npos) break;
      std::string cut(text, 0, open);
      cut += ' ';
      cut.append(text, close + closing.size(), std::string::npos);
      text = std::move(cut);
    }
  }
  std::string out;
  std::string tag;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
      tag.clear();
    } else if (in_tag && c == '>') {
      in_tag = false;
      std::string t = ascii_lower(trim(tag));
      for (std::string_view p : {"br", "/p", "/h", "/div", "/li", "/tr"}) {
        // A prefix match, so "br/" and "/h2" count too. "<p>a</p><p>b</p>" thus gives "a b", not
        // "ab".
        if (t.compare(0, p.size(), p) == 0) {
          out += ' ';
          break;
        }
      }
    } else if (in_tag) {
      tag += c;
    } else {
      out += c;
    }
  }
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&apos;", "'");
  // Must come last: "&amp;lt;" has to end as the text "&lt;", and decoding the ampersand earlier
  // would turn it into "<".
  replace_all(out, "&amp;", "&");
  return collapse_white_space(out);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string rtf_reader(const std::string& text) {
  std::vector<char32_t> cps;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len;
    decode_utf8(text, i, cp, len);  // the text is already valid UTF-8
    cps.push_back(cp);
    i += len;
  }
  std::string out;
  // `skip_depth` is the depth of the group being skipped. In "{\rtf1{\fonttbl{\f0 Arial;}}Hi}"
  // skipping starts at depth 2; the brace closing depth 3 does not end it, the next one does, and
  // "Hi" is kept.
  long depth = 0, skip_depth = 0;
  bool skipping = false;
  size_t n = cps.size();
  for (size_t i = 0; i < n;) {
    char32_t c = cps[i];
    if (skipping) {
      if (c == '{') ++depth;
      if (c == '}') {
        if (depth == skip_depth) skipping = false;
        --depth;
      }
      ++i;
      continue;
    }
    if (c == '{') {
      ++depth;
      if (i + 1 < n && cps[i + 1] == '\\') {
        std::string look;
        // Looks at up to 20 code points, more than the longest group name below needs.
        for (size_t j = i + 1; j < n && j < i + 21; ++j) append_utf8(look, cps[j]);
        for (std::string_view g : {"\\*", "\\fonttbl", "\\colortbl", "\\stylesheet", "\\info", "\\pict"}) {
          if (look.compare(0, g.size(), g) == 0) {
            skipping = true;
            skip_depth = depth;
            break;
          }
        }
      }
      ++i;
    } else if (c == '}') {
      --depth;
      ++i;
    } else if (c == '\r' || c == '\n') {
      // Raw line breaks are not text in RTF; paragraphs end with \par.
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) break;
      char32_t d = cps[i + 1];
      if (d == '\'') {
        if (i + 3 < n) {
          int hi = hex_digit_value(cps[i + 2]), lo = hex_digit_value(cps[i + 3]);
          // The two hex digits are taken directly as a code point: \'e9 is 14 * 16 + 9 = 233, "é".
          // Bad digits add nothing but are still consumed.
          if (hi >= 0 && lo >= 0) append_utf8(out, char32_t(hi * 16 + lo));
          i += 4;
        } else {
          i += 2;
        }
      } else if (d == '\\' || d == '{' || d == '}') {
        append_utf8(out, d);
        i += 2;
      } else if (d == '~') {
        out += ' ';
        i += 2;
      } else if (!is_ascii_letter(d)) {
        i += 2;
      } else {
        size_t j = i + 1;
        std::string word;
        while (j < n && is_ascii_letter(cps[j])) word += char(cps[j++]);
        if (j < n && (cps[j] == '-' || (cps[j] >= '0' && cps[j] <= '9'))) {
          if (cps[j] == '-') ++j;
          while (j < n && cps[j] >= '0' && cps[j] <= '9') ++j;
        }
        // One space after a control word ends it and is not text, so "\b bold" gives "bold"; a
        // second space would be kept.
        if (j < n && cps[j] == ' ') ++j;
        if (word == "par" || word == "tab" || word == "line") out += ' ';
        i = j;
      }
    } else {
      append_utf8(out, c);
      ++i;
    }
  }
  return collapse_white_space(out);
}

}  // namespace

std::string html_to_text(std::string_view mime_type, std::string_view payload) {
  std::string text = utf8_lossy(payload);
  // The content check catches RTF that arrives under another type, even after leading white space.
  bool rtf = eq_ignore_ascii_case(mime_type, "application/rtf") || eq_ignore_ascii_case(mime_type, "text/rtf") ||
             trim_start(text).substr(0, 5) == "{\\rtf";
  return rtf ? rtf_reader(text) : html_reader(std::move(text));
}

}  // namespace qf::vault
