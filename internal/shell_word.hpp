#pragma once
// A path or name as one word of a shell command line, for the fixes that messages print.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace tamrix {

/// `s` unchanged when the shell takes it as it is, else in single quotes.
inline std::string ShellWord(const std::string& s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%", c);
  });
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace tamrix
