#include "internal/api/answer_json.hpp"

#include <cstring>
#include <limits>

#include "internal/utf8.hpp"

namespace tamrix::api::internal {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void putUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

const char* kindOf(char c) {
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
    default:
      return "a number";
  }
}

/// Reads the first value of a body. With fields, it must be an object (or null) and the
/// listed keys are stored; without, any value is checked for syntax only.
class Reader {
 public:
  enum class Fault { kNone, kType, kSyntax, kEnd };

  Reader(std::string_view s, const char* record, const std::vector<Field>* fields)
      : s_(s), record_(record), fields_(fields) {}

  Fault run() {
    if (!s_.empty() && static_cast<unsigned char>(s_[0]) == 0xEF) {
      constexpr std::string_view kBom = "\xEF\xBB\xBF";
      if (s_.size() < 3 && kBom.substr(0, s_.size()) == s_) {
        endAt(s_.size());
        return fault_;
      }
      if (s_.substr(0, 3) != kBom) {
        fail(0, "incomplete byte order mark (BOM)");
        return fault_;
      }
      i_ = 3;
    }
    skipSpace();
    if (atEnd()) return fault_;
    if (!fields_) {
      skipValue();
      return fault_;
    }
    const char c = s_[i_];
    if (c == '{') {
      object();
    } else if (c == 'n') {
      literal("null");
    } else if (c == '[') {
      typeFail(std::string("JSON value is an array, not an object"));
    } else if (c == '"' || c == 't' || c == 'f' || c == '-' || isDigit(c)) {
      if (skipScalar()) typeFail(std::string("JSON value is ") + kindOf(c) + ", not an object");
    } else {
      fail(i_, "unexpected character; expected a JSON value");
    }
    return fault_;
  }

  const std::string& error() const { return error_; }

 private:
  // --- failures: each returns false, for `return fail(...)`

  bool fail(size_t at, const char* what) {
    if (fault_ != Fault::kNone) return false;
    fault_ = Fault::kSyntax;
    if (at < s_.size() && s_[at] == '\0') {
      error_ = "unexpected NUL byte at offset " + std::to_string(at);
    } else {
      error_ = "syntax error at offset " + std::to_string(at) + ": " + what;
    }
    return false;
  }
  bool endAt(size_t at, const char* what = "unexpected end of input") {
    if (fault_ != Fault::kNone) return false;
    fault_ = Fault::kEnd;
    error_ = "syntax error at offset " + std::to_string(at) + ": " + what;
    return false;
  }
  bool typeFail(const std::string& what) {
    if (fault_ != Fault::kNone) return false;
    fault_ = Fault::kType;
    error_ = std::string("cannot decode ") + record_ + ": " + what;
    return false;
  }

  // --- tokens

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // True, with the failure recorded, when the input has run out.
  bool atEnd() {
    if (i_ < s_.size()) return false;
    endAt(i_);
    return true;
  }

  bool literal(const char* word) {
    const size_t len = std::strlen(word);
    for (size_t k = 0; k < len; ++k) {
      if (i_ + k >= s_.size()) return endAt(i_ + k, "invalid literal");
      if (s_[i_ + k] != word[k]) return fail(i_ + k, "invalid literal");
    }
    i_ += len;
    return true;
  }

  // A number by the JSON grammar; `token` receives its text.
  bool number(std::string_view* token) {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (atEnd()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (isDigit(s_[i_])) {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    } else {
      return fail(i_, "invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (atEnd()) return false;
      if (!isDigit(s_[i_])) return fail(i_, "invalid number: a digit must follow '.'");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (atEnd()) return false;
      if (!isDigit(s_[i_])) return fail(i_, "invalid number: a digit must follow the exponent");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (token) *token = s_.substr(start, i_ - start);
    return true;
  }

  // The four hex digits of a \u escape at s_[at..]: the code unit, or -1 with the failure
  // recorded.
  int Hex4(size_t at) {
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (at + k >= s_.size()) {
        endAt(at + k);
        return -1;
      }
      const int d = hexDigit(s_[at + k]);
      if (d < 0) {
        fail(at + k, "invalid \\u escape: four hex digits expected");
        return -1;
      }
      v = v << 4 | d;
    }
    return v;
  }

  // A string at s_[i_] == '"', decoded into `out` (when given, appended).
  bool readString(std::string* out) {
    ++i_;
    for (;;) {
      // Plain bytes in one piece.
      size_t run = i_;
      while (run < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      if (out && run > i_) out->append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return endAt(i_, "unexpected end of input in a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail(i_, "control character in a string; it must be escaped");
      if (c >= 0x80) {
        size_t subpart;
        const size_t n = utf8::Sequence(s_, i_, subpart);
        if (n > 0) {
          if (out) out->append(s_.data() + i_, n);
          i_ += n;
        } else {
          if (out) out->append(kReplacement);
          i_ += subpart;
        }
        continue;
      }
      // An escape.
      if (i_ + 1 >= s_.size()) return endAt(i_ + 1);
      const char e = s_[i_ + 1];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return fail(i_ + 1, "invalid escape in a string");
      }
      if (plain) {
        if (out) *out += plain;
        i_ += 2;
        continue;
      }
      const int unit = Hex4(i_ + 2);
      if (unit < 0) return false;
      uint32_t cp = static_cast<uint32_t>(unit);
      size_t used = 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate takes a low one from the escape right after it; alone, or with
        // anything else after it, it is not a character.
        cp = 0xFFFD;
        const size_t next = i_ + 6;
        if (next >= s_.size() || (s_[next] == '\\' && next + 1 >= s_.size())) {
          return endAt(s_.size());
        }
        if (s_[next] == '\\' && s_[next + 1] == 'u') {
          const int low = Hex4(next + 2);
          if (low < 0) return false;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                 (static_cast<uint32_t>(low) - 0xDC00);
            used = 12;
          }
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        cp = 0xFFFD;
      }
      if (out) putUtf8(*out, cp);
      i_ += used;
    }
  }

  bool skipScalar() {
    switch (s_[i_]) {
      case '"':
        return readString(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (s_[i_] == '-' || isDigit(s_[i_])) return number(nullptr);
        return fail(i_, "unexpected character; expected a JSON value");
    }
  }

  // A key and its colon, with blanks around: `key` receives the key when given.
  bool memberKey(std::string* key) {
    skipSpace();
    if (atEnd()) return false;
    if (s_[i_] != '"') return fail(i_, "expected a string as the key");
    if (!readString(key)) return false;
    skipSpace();
    if (atEnd()) return false;
    if (s_[i_] != ':') return fail(i_, "expected ':' after the key");
    ++i_;
    return true;
  }

  // Any value, checked and skipped; containers without recursion.
  bool skipValue() {
    std::vector<bool> open;  // true: an object
    for (;;) {
      skipSpace();
      if (atEnd()) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        skipSpace();
        if (atEnd()) return false;
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          open.push_back(c == '{');
          if (c == '{' && !memberKey(nullptr)) return false;
          continue;  // to the first member
        }
      } else if (!skipScalar()) {
        return false;
      }
      // After a value: close containers or go on to the next member.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (atEnd()) return false;
        const bool object = open.back();
        if (s_[i_] == ',') {
          ++i_;
          if (object && !memberKey(nullptr)) return false;
          break;
        }
        if (s_[i_] != (object ? '}' : ']')) {
          return fail(i_, object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        ++i_;
        open.pop_back();
      }
    }
  }

  const Field* listed(const std::string& key) const {
    for (const Field& f : *fields_) {
      if (key == f.key) return &f;
    }
    return nullptr;
  }

  static std::string quotedKey(const Field& f) {
    std::string q = "\"";
    q += f.key;
    q += '"';
    return q;
  }

  bool wrongType(const Field& f, const char* kind) {
    // Appended in order: "literal" + std::string&& inserts at the front, which GCC 12
    // misreads as an overlapping copy (-Wrestrict, GCC bug 105329).
    std::string message = quotedKey(f);
    message += " must be ";
    message += f.text ? "a string" : "an integer";
    message += ", not ";
    message += kind;
    return typeFail(message);
  }

  bool integer(const Field& f, std::string_view token) {
    std::string quoted = quotedKey(f);
    quoted += ": ";
    quoted += token;
    if (token.find_first_of(".eE") != std::string_view::npos) {
      return typeFail(quoted + " is not an integer");
    }
    const bool negative = token[0] == '-';
    const uint64_t limit =
        negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    for (size_t k = negative ? 1 : 0; k < token.size(); ++k) {
      const uint64_t d = static_cast<uint64_t>(token[k] - '0');
      if (v > (limit - d) / 10) return typeFail(quoted + " is out of the signed 64-bit range");
      v = v * 10 + d;
    }
    *f.integer = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  // The value of a listed key.
  bool member(const Field& f) {
    const char c = s_[i_];
    if (c == 'n') return literal("null");  // leaves the field as it is
    if (c == '{' || c == '[') return wrongType(f, kindOf(c));
    if (c == 't' || c == 'f') return skipScalar() && wrongType(f, "a boolean");
    if (c == '"') {
      if (!f.text) return readString(nullptr) && wrongType(f, "a string");
      std::string value;
      if (!readString(&value)) return false;
      *f.text = std::move(value);
      return true;
    }
    if (c == '-' || isDigit(c)) {
      std::string_view token;
      if (!number(&token)) return false;
      if (!f.integer) return wrongType(f, "a number");
      return integer(f, token);
    }
    return fail(i_, "unexpected character; expected a JSON value");
  }

  bool object() {
    ++i_;
    skipSpace();
    if (atEnd()) return false;
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    std::string key;
    for (;;) {
      key.clear();
      if (!memberKey(&key)) return false;
      skipSpace();
      if (atEnd()) return false;
      const Field* f = listed(key);
      if (!(f ? member(*f) : skipValue())) return false;
      skipSpace();
      if (atEnd()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail(i_, "expected ',' or '}'");
      ++i_;
    }
  }

  std::string_view s_;
  const char* record_;
  const std::vector<Field>* fields_;
  size_t i_ = 0;
  Fault fault_ = Fault::kNone;
  std::string error_;
};

}  // namespace

std::string DecodeRecord(std::string_view body, const char* record,
                         const std::vector<Field>& fields) {
  Reader reader(body, record, &fields);
  reader.run();
  return reader.error();
}

bool FailsBeforeEnd(std::string_view body) {
  Reader reader(body, "", nullptr);
  return reader.run() == Reader::Fault::kSyntax;
}

}  // namespace tamrix::api::internal
