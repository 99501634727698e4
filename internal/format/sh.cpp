// The POSIX shell rendering, and the procedure all three renderings share.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "internal/format/format.hpp"
#include "internal/format/internal.hpp"
#include "internal/utf8.hpp"

namespace tamrix::format {

namespace {

// Bytes that a POSIX shell (or zsh) treats specially somewhere in an unquoted word.
constexpr std::string_view kPOSIXTriggers = "\t\n\r !\"#$&'()*;<>?[\\]`{|}~";

bool isPOSIXTrigger(unsigned char c) {
  static const auto table = [] {
    std::array<bool, 256> t{};
    for (char ch : kPOSIXTriggers) t[static_cast<unsigned char>(ch)] = true;
    return t;
  }();
  return table[c];
}

bool needsPOSIXQuoting(std::string_view value) {
  // zsh expands "=word" at the start of a word and after ":" in an assignment, so those are
  // quoted too; in the other shells the quoted form means the same.
  if (value.front() == '=' || value.find(":=") != std::string_view::npos) return true;
  for (char c : value)
    if (isPOSIXTrigger(static_cast<unsigned char>(c))) return true;
  return !utf8::WellFormed(value);
}

constexpr std::string_view kQuoteEscape = "'\"'\"'";

std::size_t posixSize(std::string_view value) {
  if (value.empty()) return 2;
  if (!needsPOSIXQuoting(value)) return value.size();
  std::size_t quotes = static_cast<std::size_t>(std::count(value.begin(), value.end(), '\''));
  return value.size() + quotes * (kQuoteEscape.size() - 1) + 2;
}

void posixAppend(std::string& out, std::string_view value) {
  if (value.empty()) {
    out += "''";
    return;
  }
  if (!needsPOSIXQuoting(value)) {
    out += value;
    return;
  }
  out += '\'';
  for (std::size_t start = 0;;) {
    std::size_t q = value.find('\'', start);
    out += value.substr(start, q - start);
    if (q == std::string_view::npos) break;
    out += kQuoteEscape;
    start = q + 1;
  }
  out += '\'';
}

constexpr Quoting kPOSIX{posixSize, posixAppend};

bool byteLess(std::string_view a, std::string_view b) {
  // memcmp compares bytes as unsigned char.
  std::size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

}  // namespace

void sortStrings(std::vector<std::string_view>& names) {
  // Names are distinct, so any correct sort gives the one ascending order.
  std::sort(names.begin(), names.end(), byteLess);
}

bool isShellName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string quoteWith(const Quoting& quoting, std::string_view value) {
  std::string out;
  out.reserve(quoting.size(value));
  quoting.append(out, value);
  return out;
}

namespace {

// One variable to render. `head` holds the first sixteen bytes of the name, big-endian and
// zero-padded, so that most comparisons while sorting never leave the entry.
struct Entry {
  std::uint64_t head[2];
  std::string_view name;
  std::string_view value;
};

std::uint64_t bytesAt(std::string_view name, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t i = from; i < from + 8; ++i)
    word = (word << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return word;
}

bool entryLess(const Entry& a, const Entry& b) {
  // Different heads order the names as their bytes do; equal heads need the whole names.
  if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
  if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
  return byteLess(a.name, b.name);
}

// The names and values of a large set lie scattered over memory, and waiting for each in
// turn costs more than all the rest of the work: asking for them a few entries ahead lets
// the loads overlap. (Copying everything into one staging buffer first measured slower.)
constexpr std::size_t kAhead = 8;

void prefetch(const std::vector<Entry>& entries, std::size_t i) {
  if (i < entries.size()) {
    __builtin_prefetch(entries[i].name.data());
    __builtin_prefetch(entries[i].value.data());
  }
}

}  // namespace

std::string render(const VariableSet& vars, std::string_view prefix, std::string_view separator,
                   const Quoting& quoting, bool checkNames) {
  std::vector<Entry> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars) entries.push_back({{0, 0}, name, value});

  std::size_t total = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    prefetch(entries, i + kAhead);
    Entry e = entries[i];
    if (checkNames && !isShellName(e.name)) continue;
    e.head[0] = bytesAt(e.name, 0);
    e.head[1] = bytesAt(e.name, 8);
    total += prefix.size() + e.name.size() + separator.size() + quoting.size(e.value);
    entries[kept++] = e;
  }
  entries.resize(kept);
  std::sort(entries.begin(), entries.end(), entryLess);
  if (!entries.empty()) total += entries.size() - 1;  // the line feeds between entries

  // The exact size, reserved once: the text holds the values, and a buffer that grew would
  // leave copies of them behind in freed memory.
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    prefetch(entries, i + kAhead);
    if (i > 0) out += '\n';
    out += prefix;
    out += entries[i].name;
    out += separator;
    quoting.append(out, entries[i].value);
  }
  return out;
}

std::string QuotePOSIX(std::string_view value) { return quoteWith(kPOSIX, value); }

std::string FormatShellExports(const VariableSet& vars) {
  return render(vars, "export ", "=", kPOSIX, true);
}

}  // namespace tamrix::format
