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

}  // namespace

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

std::string render(const VariableSet& vars, std::string_view prefix, std::string_view separator,
                   const Quoting& quoting, bool checkNames) {
  // The set is in name order already: one pass to size the text, one to write it.
  std::size_t total = 0;
  std::size_t kept = 0;
  for (const auto& [name, value] : vars) {
    if (checkNames && !isShellName(name)) continue;
    total += prefix.size() + name.size() + separator.size() + quoting.size(value);
    ++kept;
  }
  if (kept > 0) total += kept - 1;  // the line feeds between entries

  // The exact size, reserved once: the text holds the values, and a buffer that grew would
  // leave copies of them behind in freed memory.
  std::string out;
  out.reserve(total);
  bool first = true;
  for (const auto& [name, value] : vars) {
    if (checkNames && !isShellName(name)) continue;
    if (!std::exchange(first, false)) out += '\n';
    out += prefix;
    out += name;
    out += separator;
    quoting.append(out, value);
  }
  return out;
}

std::string QuotePOSIX(std::string_view value) { return quoteWith(kPOSIX, value); }

std::string FormatShellExports(const VariableSet& vars) {
  return render(vars, "export ", "=", kPOSIX, true);
}

}  // namespace tamrix::format
