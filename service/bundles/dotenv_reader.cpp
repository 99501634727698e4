#include "service/bundles/dotenv_reader.hpp"

#include <unordered_set>

namespace tamrix::service {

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

// The writer escapes backslash, double quote, line feed and carriage return inside double
// quotes and leaves every other byte raw; "\t" is a tab, as hand-written files expect. An
// unknown escape is kept as written.
Result<std::string> ParseDoubleQuoted(std::string_view body, size_t line) {
  std::string value;
  value.reserve(body.size());  // no reallocation leaves copies of the secret behind
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      if (!OnlyCommentLeft(body.substr(i + 1))) {
        WipeString(value);
        return LineError(line, "unexpected text after the closing quote");
      }
      return value;
    }
    if (c == '\\' && i + 1 < body.size()) {
      char e = body[++i];
      switch (e) {
        case '\\':
          value += '\\';
          break;
        case '"':
          value += '"';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        default:
          value += '\\';
          value += e;
      }
      continue;
    }
    value += c;
  }
  WipeString(value);
  return LineError(line, "missing closing double quote");
}

Result<std::string> ParseValue(std::string_view raw, size_t line) {
  if (!raw.empty() && raw.front() == '"') return ParseDoubleQuoted(raw.substr(1), line);
  if (!raw.empty() && raw.front() == '\'') {
    // Never written by tamrix (a single quote always makes it use double quotes): a literal.
    size_t close = raw.find('\'', 1);
    if (close == std::string_view::npos) return LineError(line, "missing closing single quote");
    if (!OnlyCommentLeft(raw.substr(close + 1)))
      return LineError(line, "unexpected text after the closing quote");
    return std::string(raw.substr(1, close - 1));
  }
  // A raw value from the writer holds no blank and no '#', so a blank-led comment and
  // surrounding blanks can only come from a hand-written file.
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && IsBlank(raw[i - 1])) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return std::string(TrimBlanks(raw));
}

}  // namespace

Result<DotEnv> ParseDotEnv(std::string_view text) {
  DotEnv env;
  std::unordered_set<std::string> seen;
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
    std::string name(line.substr(0, eq));
    Result<std::string> value = ParseValue(line.substr(eq + 1), line_no);
    if (!value) return value.take_error();

    if (seen.insert(name).second) env.names.push_back(name);
    env.values.Add(name, *value);
    WipeString(*value);
  }
  env.values.Finish();  // a later line wins
  return env;
}

}  // namespace tamrix::service
