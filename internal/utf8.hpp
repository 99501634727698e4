#pragma once
// UTF-8 as Unicode defines it: shortest forms only, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace tamrix::utf8 {

/// The length of the well-formed sequence at s[0] (with n > 0 bytes there), or 0 when it is
/// not well-formed; `subpart` then receives the length of its maximal ill-formed subpart, the
/// bytes that one U+FFFD stands for.
inline size_t Sequence(const unsigned char* s, size_t n, size_t& subpart) {
  const unsigned char c = s[0];
  subpart = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a stray continuation byte, C0, C1 or F5..FF
  }
  for (size_t k = 1; k < need; ++k) {
    if (k >= n || s[k] < lo || s[k] > hi) return 0;
    lo = 0x80, hi = 0xBF;
    subpart = k + 1;
  }
  return need;
}

inline size_t Sequence(std::string_view s, size_t i, size_t& subpart) {
  return Sequence(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, subpart);
}

/// True when every sequence in `s` is well-formed.
inline bool WellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t subpart;
    const size_t n = Sequence(s, i, subpart);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

/// How much of an ill-formed sequence one U+FFFD replaces.
enum class Replace { kEachByte, kMaximalSubpart };

/// `s` with every ill-formed part replaced by U+FFFD.
inline std::string Repaired(std::string_view s, Replace how) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t subpart;
    const size_t n = Sequence(s, i, subpart);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += how == Replace::kEachByte ? 1 : subpart;
    }
  }
  return out;
}

}  // namespace tamrix::utf8
