#include "internal/format/dotenv_reader.hpp"

#include <cstdlib>
#include <cstring>

namespace tamrix::format {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// After a closing quote only blanks and a comment may follow.
bool OnlyCommentLeft(std::string_view rest) {
  rest = TrimBlanks(rest);
  return rest.empty() || rest.front() == '#';
}

Error LineError(size_t line, const char* what) {
  return Error("line " + std::to_string(line) + ": " + what);
}

// Where names and values are written: the caller's block, as large as the text, which they
// cannot outgrow, since a line's name and value together are never longer than the line
// (unquoting only ever shortens).
class Writer {
 public:
  explicit Writer(std::span<char> block) : at_(block.data()), end_(at_ + block.size()) {}
  char* at() const { return at_; }
  std::string_view since(const char* from) const { return {from, static_cast<size_t>(at_ - from)}; }
  void put(char c) { put(std::string_view(&c, 1)); }
  void put(std::string_view s) {
    if (s.empty()) return;
    if (static_cast<size_t>(end_ - at_) < s.size()) std::abort();  // the rule above is broken
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }

 private:
  char* at_;
  char* end_;
};

// The writer escapes backslash, double quote, line feed and carriage return inside double
// quotes and leaves every other byte raw; "\t" is a tab, as hand-written files expect. An
// unknown escape is kept as written.
Error ParseDoubleQuoted(std::string_view body, size_t line, Writer& out) {
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      if (!OnlyCommentLeft(body.substr(i + 1)))
        return LineError(line, "unexpected text after the closing quote");
      return Error();
    }
    if (c == '\\' && i + 1 < body.size()) {
      char e = body[++i];
      switch (e) {
        case '\\':
        case '"':
          out.put(e);
          break;
        case 'n':
          out.put('\n');
          break;
        case 'r':
          out.put('\r');
          break;
        case 't':
          out.put('\t');
          break;
        default:
          out.put('\\');
          out.put(e);
      }
      continue;
    }
    out.put(c);
  }
  return LineError(line, "missing closing double quote");
}

Error ParseValue(std::string_view raw, size_t line, Writer& out) {
  if (!raw.empty() && raw.front() == '"') return ParseDoubleQuoted(raw.substr(1), line, out);
  if (!raw.empty() && raw.front() == '\'') {
    // Never written by tamrix (a single quote always makes it use double quotes): a literal.
    size_t close = raw.find('\'', 1);
    if (close == std::string_view::npos) return LineError(line, "missing closing single quote");
    if (!OnlyCommentLeft(raw.substr(close + 1)))
      return LineError(line, "unexpected text after the closing quote");
    out.put(raw.substr(1, close - 1));
    return Error();
  }
  // A raw value from the writer holds no blank and no '#', so a blank-led comment and
  // surrounding blanks can only come from a hand-written file.
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && IsBlank(raw[i - 1])) {
      raw = raw.substr(0, i);
      break;
    }
  }
  out.put(TrimBlanks(raw));
  return Error();
}

}  // namespace

Error ReadDotEnv(std::string_view text, std::span<char> block, const DotEnvEntry& entry) {
  if (block.size() < text.size()) std::abort();  // the caller broke the rule in the header
  Writer out(block);
  size_t line_no = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    ++line_no;
    // The writer never leaves a raw carriage return, so one at the end is a CRLF line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = TrimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    // A shell-style "export NAME=value" gives NAME, as other .env readers read it.
    if (line.size() > 7 && line.substr(0, 6) == "export" && IsBlank(line[6])) {
      line.remove_prefix(6);
      while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    }
    // Names are otherwise taken as written (the writer writes every name unchanged, blanks
    // included).
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return LineError(line_no, "expected NAME=VALUE");
    const char* start = out.at();
    out.put(line.substr(0, eq));
    const std::string_view name = out.since(start);
    start = out.at();
    if (Error err = ParseValue(line.substr(eq + 1), line_no, out)) return err;
    entry(name, out.since(start));
  }
  return Error();
}

}  // namespace tamrix::format
