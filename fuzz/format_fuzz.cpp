// The three renderings of any variable set, checked against small unquoters written from the
// shells' rules: each quoted form must give the value back, and each rendered entry must be
// the name followed by exactly one word.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/format/format.hpp"
#include "internal/format/internal.hpp"
#include "internal/varset.hpp"

using namespace tamrix;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "format oracle: %s\n", what);
  std::abort();
}

bool validName(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// One POSIX shell word starting at text[i], as the shell reads the right side of an
// assignment; `i` ends on the byte after it. Unquoted, only bytes that no shell (nor zsh)
// treats specially may stand; expansions and escapes anywhere make it no plain word.
std::optional<std::string> posixWord(std::string_view text, size_t& i) {
  static constexpr std::string_view kSpecial = "\t\r !\"#$&'()*;<>?[\\]`{|}~";
  std::string out;
  const size_t start = i;
  while (i < text.size() && text[i] != '\n') {
    const char c = text[i];
    if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i == text.size()) return std::nullopt;
        const char d = text[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < text.size() &&
            std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
          if (text[i + 1] != '\n') out += text[i + 1];
          i += 2;
          continue;
        }
        out += d;
        ++i;
      }
      ++i;
    } else if (kSpecial.find(c) != std::string_view::npos || (c == '=' && i == start)) {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  if (i == start) return std::nullopt;  // an empty value still needs a word ('')
  return out;
}

// One fish word: single-quoted parts (where \\ and \' are escapes and any other backslash
// stands for itself) and plain bytes.
std::optional<std::string> fishWord(std::string_view text, size_t& i) {
  std::string out;
  const size_t start = i;
  while (i < text.size() && text[i] != '\n') {
    const char c = text[i];
    if (c == '\'') {
      ++i;
      for (;;) {
        if (i == text.size()) return std::nullopt;
        const char d = text[i];
        if (d == '\'') break;
        if (d == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '\'')) {
          out += text[i + 1];
          i += 2;
          continue;
        }
        out += d;
        ++i;
      }
      ++i;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("_./:,+-@%").find(c) != std::string_view::npos) {
      out += c;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (i == start) return std::nullopt;
  return out;
}

// A .env value: either a double-quoted text with \\ \" \n \r escapes, or plain bytes that
// hold nothing a .env reader would take for quoting, a comment or an expansion.
std::optional<std::string> dotEnvValue(std::string_view text, size_t& i) {
  std::string out;
  if (i < text.size() && text[i] == '"') {
    ++i;
    for (;;) {
      if (i == text.size()) return std::nullopt;
      const char d = text[i];
      if (d == '"') break;
      if (d == '\n' || d == '\r') return std::nullopt;
      if (d == '\\') {
        if (i + 1 == text.size()) return std::nullopt;
        switch (text[i + 1]) {
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case '\\':
            out += '\\';
            break;
          case '"':
            out += '"';
            break;
          default:
            return std::nullopt;
        }
        i += 2;
        continue;
      }
      out += d;
      ++i;
    }
    ++i;
    return out;
  }
  while (i < text.size() && text[i] != '\n') {
    if (std::string_view("\t\r \"#$'").find(text[i]) != std::string_view::npos) return std::nullopt;
    out += text[i++];
  }
  return out;
}

using WordReader = std::optional<std::string> (*)(std::string_view, size_t&);

// `text` must be exactly one entry per name in `names` (sorted), in that order, joined by LF:
// prefix, name, separator, one word that reads back as the value.
void checkRendering(const std::string& text, const VariableSet& vars,
                    const std::vector<std::string_view>& names, std::string_view prefix,
                    std::string_view separator, WordReader read) {
  size_t i = 0;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != '\n') fail("entries not separated by one LF");
      ++i;
    }
    const std::string head = std::string(prefix) + std::string(names[k]) + std::string(separator);
    if (text.compare(i, head.size(), head) != 0) fail("entry does not start with its name");
    i += head.size();
    std::optional<std::string> value = read(text, i);
    if (!value || *value != vars.at(std::string(names[k])))
      fail("rendered word does not read back");
  }
  if (i != text.size()) fail("text after the last entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  VariableSet vars;
  while (in.remaining_bytes() > 0 && vars.size() < 64) {
    std::string name = in.ConsumeRandomLengthString(64);
    std::string value = in.ConsumeRandomLengthString(1024);
    vars.Add(name, value);
  }
  vars.Finish();

  for (const auto& [name, value] : vars) {
    size_t i = 0;
    const std::string posix = format::QuotePOSIX(value);
    std::optional<std::string> back = posixWord(posix, i);
    // A quoted value may hold line feeds inside its quotes, never outside them.
    if (!back || i != posix.size() || *back != value) fail("QuotePOSIX does not read back");
    i = 0;
    const std::string fish = format::QuoteFish(value);
    back = fishWord(fish, i);
    if (!back || i != fish.size() || *back != value) fail("QuoteFish does not read back");
    i = 0;
    const std::string dotenv = format::quoteDotEnv(value);
    back = dotEnvValue(dotenv, i);
    if (!back || i != dotenv.size() || *back != value) fail("quoteDotEnv does not read back");
  }

  std::vector<std::string_view> all, shell;
  for (const auto& [name, value] : vars) {
    all.push_back(name);
    if (validName(name)) shell.push_back(name);
  }
  auto byteOrder = [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  };
  std::sort(all.begin(), all.end(), byteOrder);
  std::sort(shell.begin(), shell.end(), byteOrder);

  checkRendering(format::FormatShellExports(vars), vars, shell, "export ", "=", posixWord);
  checkRendering(format::FormatFishExports(vars), vars, shell, "set -x ", " ", fishWord);
  checkRendering(format::FormatDotEnv(vars), vars, all, "", "=", dotEnvValue);
  return 0;
}
