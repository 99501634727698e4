#include "service/bundles/dotenv_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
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

// Where names and values are written: a locked block as large as the text, which they cannot
// outgrow, since a line's name and value together are never longer than the line (unquoting
// only ever shortens).
class Writer {
 public:
  explicit Writer(crypto::SecretBytes& block)
      : at_(reinterpret_cast<char*>(block.data())), end_(at_ + block.size()) {}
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

SecretVariables::SecretVariables(std::initializer_list<value_type> entries) { assign(entries); }

SecretVariables::SecretVariables(const SecretVariables& other) { assign(other.entries_); }

SecretVariables& SecretVariables::operator=(const SecretVariables& other) {
  if (this != &other) *this = SecretVariables(other);
  return *this;
}

template <typename Range>
void SecretVariables::assign(const Range& entries) {
  size_t bytes = 0;
  for (const auto& [name, value] : entries) bytes += name.size() + value.size();
  text_ = crypto::SecretBytes(bytes);
  entries_.clear();
  entries_.reserve(entries.size());
  char* at = reinterpret_cast<char*>(text_.data());
  auto copy = [&at](std::string_view s) {
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    at += s.size();
    return std::string_view(at - s.size(), s.size());
  };
  for (const auto& [name, value] : entries) {
    const std::string_view n = copy(name);
    entries_.emplace_back(n, copy(value));
  }
  finish();
}

void SecretVariables::finish() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    entries_[kept++] = entries_[i];  // the last entry of its name
  }
  entries_.resize(kept);
}

SecretVariables::const_iterator SecretVariables::find(std::string_view name) const {
  auto it = std::lower_bound(begin(), end(), name,
                             [](const value_type& e, std::string_view n) { return e.first < n; });
  return it != end() && it->first == name ? it : end();
}

std::string_view SecretVariables::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("SecretVariables::at");
  return it->second;
}

Result<DotEnv> ParseDotEnv(std::string_view text) {
  try {
    DotEnv env;
    env.values.text_ = crypto::SecretBytes(text.size());
    Writer out(env.values.text_);
    std::unordered_set<std::string_view> seen;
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
      // On an error the block goes with `env`, and is wiped as it goes.
      if (Error err = ParseValue(line.substr(eq + 1), line_no, out)) return err;
      if (seen.insert(name).second) env.names.emplace_back(name);
      env.values.entries_.emplace_back(name, out.since(start));
    }
    env.values.finish();  // a later line wins
    return env;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

}  // namespace tamrix::service
