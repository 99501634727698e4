// Quoting of words in messages, and the edit distance behind "Did you mean this?".

#include <algorithm>
#include <cstdint>

#include "internal/cli/cli.hpp"
#include "internal/utf8.hpp"

namespace tamrix::cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one well-formed UTF-8 sequence at the start of `s`; returns its length, or 0 when
// the first byte does not begin one (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, char32_t& rune) {
  size_t subpart = 0;
  const size_t n = utf8::Sequence(s, 0, subpart);
  if (n == 0) return 0;
  // Payload bits of the lead byte, indexed by the sequence length n from 1 to 4. Index 0 is never
  // read, since n == 0 returns before this line.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  rune = static_cast<unsigned char>(s[0]) & kLeadBits[n];
  // Each continuation byte adds six bits. For the bytes C3 A9, the lead gives 0x03, and the rune
  // becomes 0x03 << 6 | 0x29 = 0xE9.
  for (size_t i = 1; i < n; ++i) rune = rune << 6 | (static_cast<unsigned char>(s[i]) & 0x3Fu);
  return n;
}

// Characters outside ASCII that would not show as themselves on a terminal: controls,
// spaces other than the blank, format characters (bidirectional overrides, zero-width
// ones), private use and non-characters.
bool Invisible(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF
  for (const Range& range : kRanges)
    if (r >= range.lo && r <= range.hi) return true;
  return false;
}

// Appends one character of `bytes` to `out`. `width` is its UTF-8 length from DecodeRune, and
// width 0 marks a byte that starts no valid sequence, shown as \x and two hex digits. `quote` is
// the delimiter that must be backslashed.
void AppendEscaped(std::string& out, char32_t r, size_t width, std::string_view bytes, char quote) {
  if (width == 0) {
    unsigned char c = static_cast<unsigned char>(bytes[0]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    return;
  }
  // Checked before the printable range, because the quote and the backslash are themselves
  // printable ASCII and would otherwise pass through unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (r >= 0x20 && r < 0x7F) {
    out += static_cast<char>(r);
    return;
  }
  if (r >= 0x80 && !Invisible(r)) {
    out.append(bytes.substr(0, width));
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  int digits;
  if (r < 0x80) {
    out += "\\x";
    digits = 2;
  } else if (r < 0x10000) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// Code points of `s` with ASCII letters lowered, so comparisons ignore ASCII case only.
std::u32string Lowered(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = DecodeRune(s, r);
    if (n == 0) {
      // This lands in the surrogate range, which DecodeRune never returns, so a stray byte can
      // never equal a decoded character.
      r = 0xDC00 + static_cast<unsigned char>(s[0]);  // a stray byte stays distinct
      n = 1;
    }
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    out += r;
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = DecodeRune(s, r);
    AppendEscaped(out, r, n, s, '"');
    // Moving one byte past an undecodable byte gives each stray byte its own \x escape and keeps
    // the loop advancing.
    s.remove_prefix(n ? n : 1);
  }
  out += '"';
  return out;
}

// Quotes only the first character of `s`, ignoring the rest; an empty `s` gives ''.
std::string QuoteChar(std::string_view s) {
  std::string out = "'";
  if (!s.empty()) {
    char32_t r = 0;
    size_t n = DecodeRune(s, r);
    AppendEscaped(out, r, n, s, '\'');
  }
  out += '\'';
  return out;
}

// Levenshtein distance over lowered code points, kept in one row. row[j] holds the distance from
// the first i characters of a to the first j of b, and `diagonal` keeps the previous row's
// row[j-1]. Swapped neighbours cost two: "stauts" against "status" gives 2.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::u32string x = Lowered(a), y = Lowered(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      // Saved before it is overwritten, because it becomes the next column's diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// Collects visible, non-help children whose names start with `typed` (ignoring ASCII case) or lie
// within edit distance 2 of it. An empty `typed` is a prefix of every name, so it lists them all.
// Returns "" when none qualify.
std::string Suggestions(const Command& parent, std::string_view typed) {
  std::vector<std::string> names;
  std::u32string lowTyped = Lowered(typed);
  for (const Command* child : parent.children()) {
    std::string name = child->name();
    if (child->hidden || child->helpCommand) continue;
    bool prefix = Lowered(name).starts_with(lowTyped);
    if (prefix || EditDistance(typed, name) <= 2) names.push_back(name);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& name : names) out += "\t" + name + "\n";
  return out;
}

}  // namespace tamrix::cli
