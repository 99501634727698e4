#include "internal/crypto/varset_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/utf8.hpp"

namespace tamrix::crypto {
namespace {

// Deep enough for any real payload; bounds the validator's fixed stack of container kinds.
constexpr size_t kMaxDepth = 512;

constexpr std::array<bool, 256> makePlainInString() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlainInString = makePlainInString();

// The length of the run of plain string bytes (kPlainInString) at the start of s[0..n),
// eight at a time while it lasts.
size_t plainRun(const unsigned char* s, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  // A high bit in each byte that is zero (exact as to whether there is one).
  auto zeroBytes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, s + i, sizeof x);
    // Bytes from 0x80 up, below 0x20, '"' and '\\'.
    if ((x & kHigh) | ((x - 0x20 * kOnes) & ~x & kHigh) | zeroBytes(x ^ ('"' * kOnes)) |
        zeroBytes(x ^ ('\\' * kOnes))) {
      break;
    }
  }
  while (i < n && kPlainInString[s[i]]) ++i;
  return i;
}

constexpr std::array<bool, 256> makeSpace() {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpace = makeSpace();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The value of four hex digits at s[0..3], or -1.
int hex4(const unsigned char* s, size_t n) {
  if (n < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const unsigned char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

bool isHighSurrogate(int u) { return u >= 0xd800 && u <= 0xdbff; }
bool isLowSurrogate(int u) { return u >= 0xdc00 && u <= 0xdfff; }

// The low half of the surrogate pair whose high half is the \u escape at s[0], or -1.
int lowSurrogateAfter(const unsigned char* s, size_t n) {
  if (n < 12 || s[6] != '\\' || s[7] != 'u') return -1;
  const int low = hex4(s + 8, 4);
  return isLowSurrogate(low) ? low : -1;
}

unsigned char* putUtf8(unsigned char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<unsigned char>(0xc0 | cp >> 6);
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out++ = static_cast<unsigned char>(0xe0 | cp >> 12);
    *out++ = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3f));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  } else {
    *out++ = static_cast<unsigned char>(0xf0 | cp >> 18);
    *out++ = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3f));
    *out++ = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3f));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// A variable name for an error message, with control characters escaped.
std::string quoteName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 0xf];
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

// What a value is, by its first byte, for messages; null when no value starts so.
const char* kindOf(unsigned char c) {
  switch (c) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return c == '-' || isDigit(c) ? "a number" : nullptr;
  }
}

// A string token, scanned: its contents start at `from`, decode to `size` bytes, and are a
// plain copy of the text when `verbatim`.
struct Scanned {
  size_t from = 0;
  size_t size = 0;
  bool verbatim = true;
};

class Decoder {
 public:
  Decoder(std::string_view text, VariableSet& target)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), target_(target) {}

  Error run() {
    skipSpace();
    if (i_ + 3 <= n_ && std::memcmp(s_ + i_, "\xef\xbb\xbf", 3) == 0) {
      fail(i_, "byte order mark; expected an object or null");
    } else if (i_ == n_) {
      fail(i_, "expected an object or null");
    } else if (s_[i_] == '{') {
      object();
    } else if (s_[i_] == 'n') {
      literal("null");
    } else if (const char* kind = kindOf(s_[i_])) {
      if (value()) type_error_ = std::string("top-level value is ") + kind + "; want an object";
    } else {
      fail(i_, "expected an object or null");
    }
    if (what_ == nullptr) {
      skipSpace();
      if (i_ < n_) {
        fail(i_, s_[i_] == 0 ? "unexpected NUL byte; expected end of input"
                             : "expected end of input after the value");
      }
    }
    if (what_ != nullptr) return syntaxError();
    if (!type_error_.empty()) return Error(type_error_);
    return Error();
  }

 private:
  bool collecting() const { return type_error_.empty(); }

  // Records the first syntax error; always false, for `return fail(...)`.
  bool fail(size_t at, const char* what) {
    if (what_ == nullptr) at_ = at, what_ = what;
    return false;
  }

  Error syntaxError() const {
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < at_; ++k) {
      if (s_[k] == '\n') ++line, line_start = k + 1;
    }
    return Error("syntax error at line " + std::to_string(line) + ", column " +
                 std::to_string(at_ - line_start + 1) + ": " +
                 (at_ == n_ ? "unexpected end of input; " : "") + what_);
  }

  void skipSpace() {
    while (i_ < n_ && kSpace[s_[i_]]) ++i_;
  }

  bool literal(const char* word) {
    const size_t len = std::strlen(word);
    if (n_ - i_ < len || std::memcmp(s_ + i_, word, len) != 0) return fail(i_, "invalid literal");
    i_ += len;
    return true;
  }

  bool number() {
    size_t i = i_;
    if (s_[i] == '-') ++i;
    if (i < n_ && s_[i] == '0') {
      ++i;
    } else if (i < n_ && isDigit(s_[i])) {
      while (i < n_ && isDigit(s_[i])) ++i;
    } else {
      return fail(i, "invalid number; expected a digit");
    }
    if (i < n_ && s_[i] == '.') {
      ++i;
      if (i == n_ || !isDigit(s_[i])) return fail(i, "invalid number; expected a digit after '.'");
      while (i < n_ && isDigit(s_[i])) ++i;
    }
    if (i < n_ && (s_[i] | 0x20) == 'e') {
      ++i;
      if (i < n_ && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i == n_ || !isDigit(s_[i])) return fail(i, "invalid number; expected exponent digits");
      while (i < n_ && isDigit(s_[i])) ++i;
    }
    i_ = i;
    return true;
  }

  // Checks the string token at s_[i_] (a '"') and measures what it decodes to, so that its
  // destination can be sized exactly before anything is written.
  bool scanString(Scanned& str) {
    size_t i = i_ + 1;
    str.from = i;
    size_t size = 0;
    bool verbatim = true;
    for (;;) {
      const size_t run = i;
      i += plainRun(s_ + i, n_ - i);
      size += i - run;
      if (i == n_) return fail(i, "expected '\"' to end the string");
      const unsigned char c = s_[i];
      if (c == '"') break;
      if (c == '\\') {
        verbatim = false;
        if (i + 1 == n_) return fail(i + 1, "expected an escaped character");
        switch (s_[i + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            size += 1;
            i += 2;
            continue;
          case 'u':
            break;
          default:
            return fail(i, "invalid escape in a string");
        }
        const int u = hex4(s_ + i + 2, n_ - i - 2);
        if (u < 0) return fail(i, "invalid \\u escape in a string; expected four hex digits");
        if (isHighSurrogate(u) && lowSurrogateAfter(s_ + i, n_ - i) >= 0) {
          size += 4;
          i += 12;
        } else {
          size += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;  // an unpaired surrogate: U+FFFD, 3 bytes
          i += 6;
        }
      } else if (c < 0x20) {
        return fail(i, c == 0 ? "NUL byte in a string"
                              : "control character in a string; it must be escaped");
      } else {
        size_t subpart;
        const size_t k = utf8::Sequence(s_ + i, n_ - i, subpart);
        if (k > 0) {
          size += k;
          i += k;
        } else {
          verbatim = false;
          size += 3;  // U+FFFD
          i += subpart;
        }
      }
    }
    str.size = size;
    str.verbatim = verbatim;
    i_ = i + 1;
    return true;
  }

  // Decodes a string that scanString has checked into `out`, which holds str.size bytes.
  void writeString(const Scanned& str, unsigned char* out) const {
    if (str.verbatim) {
      if (str.size > 0) std::memcpy(out, s_ + str.from, str.size);
      return;
    }
    size_t i = str.from;
    for (;;) {
      const size_t run = i;
      i += plainRun(s_ + i, n_ - i);  // the closing quote stops it
      std::memcpy(out, s_ + run, i - run);
      out += i - run;
      const unsigned char c = s_[i];
      if (c == '"') return;
      if (c == '\\') {
        const unsigned char e = s_[i + 1];
        if (e != 'u') {
          *out++ = static_cast<unsigned char>(e == 'b'   ? '\b'
                                              : e == 'f' ? '\f'
                                              : e == 'n' ? '\n'
                                              : e == 'r' ? '\r'
                                              : e == 't' ? '\t'
                                                         : e);
          i += 2;
          continue;
        }
        int u = hex4(s_ + i + 2, 4);
        const int low = isHighSurrogate(u) ? lowSurrogateAfter(s_ + i, n_ - i) : -1;
        if (low >= 0) {
          out = putUtf8(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xd800) << 10) +
                                 (static_cast<uint32_t>(low) - 0xdc00));
          i += 12;
        } else {
          if (isHighSurrogate(u) || isLowSurrogate(u)) u = 0xfffd;
          out = putUtf8(out, static_cast<uint32_t>(u));
          i += 6;
        }
      } else {
        size_t subpart;
        const size_t k = utf8::Sequence(s_ + i, n_ - i, subpart);
        if (k > 0) {
          std::memcpy(out, s_ + i, k);
          out += k;
          i += k;
        } else {
          out = putUtf8(out, 0xfffd);
          i += subpart;
        }
      }
    }
  }

  // A member name at s_[i_] and the ':' after it; the name goes to name_ when `keep`.
  bool memberName(bool keep) {
    if (i_ == n_ || s_[i_] != '"') return fail(i_, "expected a string as member name");
    Scanned name;
    if (!scanString(name)) return false;
    if (keep) {
      name_.resize(name.size);
      writeString(name, reinterpret_cast<unsigned char*>(name_.data()));
    }
    skipSpace();
    if (i_ == n_ || s_[i_] != ':') return fail(i_, "expected ':' after member name");
    ++i_;
    skipSpace();
    return true;
  }

  // A new variable for name_, of `size` bytes to write; when the name came before, the set
  // keeps only the last one.
  char* variable(size_t size) { return target_.Add(name_, size); }

  bool object() {
    ++i_;
    skipSpace();
    if (i_ < n_ && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!memberName(collecting()) || !memberValue()) return false;
      skipSpace();
      if (i_ < n_ && s_[i_] == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (i_ < n_ && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail(i_, "expected ',' or '}' after a member");
    }
  }

  bool memberValue() {
    if (i_ == n_) return fail(i_, "expected a value");
    const unsigned char c = s_[i_];
    if (c == '"') {
      Scanned str;
      if (!scanString(str)) return false;
      if (collecting()) {
        writeString(str, reinterpret_cast<unsigned char*>(variable(str.size)));
      }
      return true;
    }
    if (c == 'n') {
      if (!literal("null")) return false;
      if (collecting()) variable(0);
      return true;
    }
    const char* kind = kindOf(c);
    if (kind == nullptr) return fail(i_, "expected a value");
    if (collecting()) {
      type_error_ = "value of " + quoteName(name_) + " is " + kind + "; want a string or null";
    }
    return value();  // still checked, so that a syntax error anywhere is the one reported
  }

  // Checks the syntax of any value at s_[i_], without recursion or allocation.
  bool value() {
    uint64_t objects[kMaxDepth / 64] = {};  // bit d: the container at depth d is an object
    size_t depth = 0;
    auto isObject = [&](size_t d) { return (objects[d / 64] >> (d % 64) & 1) != 0; };
    for (;;) {
      if (i_ == n_) return fail(i_, "expected a value");
      const unsigned char c = s_[i_];
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return fail(i_, "nesting deeper than 512 levels");
        const uint64_t bit = uint64_t{1} << (depth % 64);
        objects[depth / 64] = c == '{' ? objects[depth / 64] | bit : objects[depth / 64] & ~bit;
        ++depth;
        ++i_;
        skipSpace();
        if (i_ < n_ && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          --depth;
        } else {
          if (c == '{' && !memberName(false)) return false;
          continue;
        }
      } else if (c == '"') {
        Scanned str;
        if (!scanString(str)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number()) return false;
      } else {
        return fail(i_, "expected a value");
      }
      // After a value: close what ends here, then go on to the next element, if any.
      for (;;) {
        if (depth == 0) return true;
        skipSpace();
        const bool object = isObject(depth - 1);
        if (i_ < n_ && s_[i_] == ',') {
          ++i_;
          skipSpace();
          if (object && !memberName(false)) return false;
          break;
        }
        if (i_ < n_ && s_[i_] == (object ? '}' : ']')) {
          ++i_;
          --depth;
          continue;
        }
        return fail(i_, object ? "expected ',' or '}' after a member"
                               : "expected ',' or ']' after an array element");
      }
    }
  }

  const unsigned char* s_;
  size_t n_;
  size_t i_ = 0;
  VariableSet& target_;
  std::string name_;        // the current member's name
  std::string type_error_;  // the first value of the wrong type
  size_t at_ = 0;           // where the first syntax error is, and what it is
  const char* what_ = nullptr;
};

}  // namespace

Error DecodeVariableSetJSON(std::string_view text, VariableSet& target) {
  // A member with a string value has four quotes, and the decoded names and values are hardly
  // ever longer than the text: sizing the set for them up front spares it the growing.
  const auto quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
  target.reserve(target.size() + quotes / 4);
  target.reserveBytes(text.size());
  Error err = Decoder(text, target).run();
  target.Finish();
  return err;
}

namespace {

// What a byte becomes in a JSON string: itself, a two-character escape, or \u00XX.
size_t encodedSize(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

size_t quotedSize(std::string_view s) {
  size_t n = 2;
  for (char c : s) n += encodedSize(static_cast<unsigned char>(c));
  return n;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[7];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string EncodeVariableSetJSON(std::span<const Member> members) {
  size_t size = 2;
  for (const auto& [name, value] : members) size += quotedSize(name) + 1 + quotedSize(value) + 1;
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    appendQuoted(out, members[i].first);
    out += ':';
    appendQuoted(out, members[i].second);
  }
  out += '}';
  return out;
}

}  // namespace tamrix::crypto
