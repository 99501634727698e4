// Command resolution and flag parsing.

#include <optional>
#include <set>

#include "internal/cli/cli.hpp"

namespace tamrix::cli {

namespace {

// Line and column are 1-based and count characters of the record, as ParseRecord's advance tracks
// them.
Error RecordError(size_t line, size_t column, std::string_view what) {
  return Error("parse error on line " + std::to_string(line) + ", column " +
               std::to_string(column) + ": " + std::string(what));
}

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kBadQuote = "extraneous or missing \" in quoted-field";
constexpr std::string_view kLineBreak = "line break in non-quoted-field";

// Gives "-o, --output" when there is a shorthand and "--output" otherwise, for invalid-argument
// messages.
std::string FlagForms(const Flag& flag) {
  return flag.shorthand ? std::string("-") + flag.shorthand + ", --" + flag.name : "--" + flag.name;
}

// Exactly these twelve spellings are accepted; "yes", "on" or an empty value is an error.
Result<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return Error("expected true or false");
}

// The state of one parse: which flags were given (a list's first value replaces its default),
// and help/version.
struct FlagState {
  // The command's effective flags, so help and version parse like any other flag.
  std::vector<Flag> flags;
  // Names set at least once in this parse; a list flag's first value replaces its default, and
  // later values add to it.
  std::set<std::string> given;
  // Where results and failure details go; FlagState does not own it.
  Invocation* inv;

  // The kind of failure and the flag's name are recorded for the caller. The name is empty for
  // syntax errors and unknown shorthands.
  void Fail(Invocation::FlagProblem problem, std::string_view name) {
    inv->flagProblem = problem;
    inv->flagName = std::string(name);
  }

  Error Set(const Flag& flag, std::string_view value) {
    // insert reports true only on the first sighting, so inv->given lists each flag once, in order
    // of first appearance.
    bool first = given.insert(flag.name).second;
    if (first) inv->given.push_back(flag.name);
    switch (flag.type) {
      case FlagType::kString:
        *flag.stringVar = std::string(value);
        return {};
      case FlagType::kStrings: {
        // A list value is read as one comma-separated record: "--tag a,b --tag c" clears the
        // default, appends a and b, then appends c, giving [a,b,c].
        Result<std::vector<std::string>> names = ParseRecord(value);
        if (!names) return Invalid(flag, value, names.error());
        if (first) flag.stringsVar->clear();
        flag.stringsVar->insert(flag.stringsVar->end(), names->begin(), names->end());
        return {};
      }
      case FlagType::kBool: {
        Result<bool> b = ParseBool(value);
        if (!b) return Invalid(flag, value, b.error());
        // The made-up help and version flags have no variable. They are recognised by name,
        // shorthand and the missing boolVar together, so a user flag named "help" with its own
        // variable does not set inv->help.
        if (flag.boolVar) *flag.boolVar = *b;
        if (flag.name == "help" && flag.shorthand == 'h' && !flag.boolVar) inv->help = *b;
        if (flag.name == "version" && flag.shorthand == 'v' && !flag.boolVar) inv->version = *b;
        return {};
      }
    }
    return {};
  }

  // The failure is marked as a bad value. The message names the value and both flag forms, with
  // the cause's text kept.
  Error Invalid(const Flag& flag, std::string_view value, const Error& cause) {
    Fail(Invocation::FlagProblem::kBadValue, flag.name);
    return Error::Wrap(
        "invalid argument " + Quote(value) + " for " + Quote(FlagForms(flag)) + " flag", cause);
  }
};

// Resets the command's flag variables to their defaults, so that a parse starts afresh.
void ResetFlags(const Command& command) {
  // Only the command's own flags are reset, because help and version have no variables. Without
  // the reset, values from an earlier parse of the same tree would carry over.
  for (const Flag& f : command.flags()) {
    if (f.stringVar) *f.stringVar = f.defaultString;
    if (f.stringsVar) *f.stringsVar = f.defaultStrings;
    if (f.boolVar) *f.boolVar = f.defaultBool;
  }
}

// Words that are not flags are collected into inv.args. Parsing stops at the first error, with
// inv's flagProblem set.
Error ParseFlags(const Command& command, const std::vector<std::string>& args, Invocation& inv) {
  FlagState state{command.EffectiveFlags(), {}, &inv};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Everything after "--" is positional, copied unchanged, even words that start with '-'.
    if (s == "--") {
      inv.args.insert(inv.args.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      return {};
    }
    // A lone "-" or any word not starting with '-' is positional.
    if (s.size() < 2 || s[0] != '-') {
      inv.args.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      // "---x" and "--=x" are rejected as malformed rather than looked up.
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        state.Fail(Invocation::FlagProblem::kSyntax, "");
        return Error("bad flag syntax: " + s);
      }
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      const Flag* flag = FindFlag(state.flags, name);
      if (!flag) {
        state.Fail(Invocation::FlagProblem::kUnknown, name);
        return Error("unknown flag: --" + std::string(name));
      }
      // Three forms are accepted: "--name=value"; "--name" alone for flags that take no value,
      // meaning true; and "--name value", which takes the next word even if it starts with '-', so
      // "--output -x" sets output to "-x".
      if (eq != std::string_view::npos) {
        if (Error e = state.Set(*flag, body.substr(eq + 1))) return e;
      } else if (!flag->takesValue()) {
        if (Error e = state.Set(*flag, "true")) return e;
      } else if (i + 1 < args.size()) {
        if (Error e = state.Set(*flag, args[++i])) return e;
      } else {
        state.Fail(Invocation::FlagProblem::kNeedsValue, name);
        return Error("flag needs an argument: --" + std::string(name));
      }
      continue;
    }
    // A group of one-letter forms, as in -h or -hv; a value may follow the last one.
    std::string_view group = std::string_view(s).substr(1);
    for (size_t j = 0; j < group.size();) {
      const Flag* flag = FindShorthand(state.flags, group[j]);
      if (!flag) {
        state.Fail(Invocation::FlagProblem::kUnknown, "");
        return Error("unknown shorthand flag: " + QuoteChar(group.substr(j)) + " in " + s);
      }
      std::string_view after = group.substr(j + 1);
      // "-o=val" gives "val" to -o, and "-v=false" turns a bool off; nothing after it in the group
      // is read.
      if (!after.empty() && after[0] == '=') {
        if (Error e = state.Set(*flag, after.substr(1))) return e;
        break;
      }
      // A bool letter is set to true and the walk moves on, so "-hv" sets both.
      if (!flag->takesValue()) {
        if (Error e = state.Set(*flag, "true")) return e;
        ++j;
        continue;
      }
      // The rest of the group is the value: with -v bool and -o taking a value, "-vofile" sets v
      // to true and o to "file".
      if (!after.empty()) {
        if (Error e = state.Set(*flag, after)) return e;
      } else if (i + 1 < args.size()) {
        if (Error e = state.Set(*flag, args[++i])) return e;
      } else {
        state.Fail(Invocation::FlagProblem::kNeedsValue, flag->name);
        return Error("flag needs an argument: " + QuoteChar(group.substr(j)) + " in " + s);
      }
      break;
    }
  }
  return {};
}

// The index of the first word that is not a flag or a flag's value, before any "--".
std::optional<size_t> FirstCommandWord(const Command& command,
                                       const std::vector<std::string>& args) {
  // Only this command's flags are consulted; flags of its children are not known yet.
  std::vector<Flag> flags = command.EffectiveFlags();
  // For a short group, only the last letter can take the next word, as in "-vo NAME". Any '='
  // means the value is attached.
  auto takesNext = [&](const std::string& s) {
    if (s.size() > 2 && s[1] == '-') {
      if (s.find('=') != std::string::npos) return false;
      const Flag* f = FindFlag(flags, std::string_view(s).substr(2));
      return f && f->takesValue();
    }
    const Flag* f = FindShorthand(flags, s.back());
    return f && f->takesValue() && s.find('=') == std::string::npos;
  };
  // Every letter before an '=' must be a known shorthand for the group to count as known.
  auto known = [&](const std::string& s) {
    if (s[1] == '-') {
      std::string_view name = std::string_view(s).substr(2);
      name = name.substr(0, name.find('='));
      return FindFlag(flags, name) != nullptr;
    }
    for (size_t j = 1; j < s.size() && s[j] != '='; ++j)
      if (!FindShorthand(flags, s[j])) return false;
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return std::nullopt;
    // A lone "-" counts as a candidate command word.
    if (s.size() < 2 || s[0] != '-') return i;
    // A flag this command does not know is reported against this command, not looked past.
    if (!known(s)) return std::nullopt;
    // A flag's separate value is skipped, so it is never taken for a command name.
    if (takesNext(s)) ++i;
  }
  return std::nullopt;
}

// True when `args` are only flags this command knows itself (help, version), so that a
// command with a default child answers them instead of handing them on.
bool OnlyOwnFlags(const Command& command, const std::vector<std::string>& args) {
  // No arguments at all returns false, so a command with a default child still hands a bare call
  // to that child.
  if (args.empty()) return false;
  std::vector<Flag> flags = command.EffectiveFlags();
  for (const std::string& s : args) {
    if (s.size() < 3 || s[0] != '-' || s[1] != '-') {
      // Only single-letter groups such as "-h" count; "-hv" does not.
      if (s.size() != 2 || s[0] != '-' || !FindShorthand(flags, s[1])) return false;
      continue;
    }
    std::string_view name = std::string_view(s).substr(2);
    const Flag* f = FindFlag(flags, name.substr(0, name.find('=')));
    // Long flags must be known and take no value; "--help=false" still counts.
    if (!f || f->takesValue()) return false;
  }
  return true;
}

// The failed Invocation points at the parent, so the caller can show that command's usage.
// Suggestions is appended to the message.
Invocation UnknownCommand(Command& parent, const std::string& word) {
  Invocation inv;
  inv.command = &parent;
  inv.failure = Invocation::Failure::kUnknownCommand;
  inv.unknownWord = word;
  inv.error = Error("unknown command " + Quote(word) + " for " + Quote(parent.path()) +
                    Suggestions(parent, word));
  return inv;
}

}  // namespace

// Reads one comma-separated record with quoting: `a,"b,c",""` gives [a, "b,c", empty], `"x""y"`
// gives [x"y], "a," gives [a, empty], and empty input gives an empty list.
Result<std::vector<std::string>> ParseRecord(std::string_view value) {
  std::vector<std::string> names;
  // The one record may end with its line terminator, as a record read from a file does.
  if (value.size() >= 2 && value.substr(value.size() - 2) == "\r\n") {
    value.remove_suffix(2);
  } else if (!value.empty() && value.back() == '\n') {
    value.remove_suffix(1);
  }
  if (value.empty()) return names;
  size_t i = 0, line = 1, column = 1;
  // Counts every consumed character, so errors can point at a line and column; a newline inside a
  // quoted field starts a new line.
  auto advance = [&](char c) {
    ++i;
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  };
  while (true) {
    std::string name;
    if (i < value.size() && value[i] == '"') {
      advance('"');
      while (true) {
        if (i == value.size()) return RecordError(line, column, kBadQuote);
        char c = value[i];
        if (c != '"') {
          name += c;
          advance(c);
          continue;
        }
        // A doubled quote inside a quoted field stands for one literal quote.
        if (i + 1 < value.size() && value[i + 1] == '"') {
          name += '"';
          advance('"');
          advance('"');
          continue;
        }
        // The closing quote: the name ends here, at a comma or at the end.
        size_t quoteColumn = column;
        advance('"');
        if (i == value.size()) {
          names.push_back(std::move(name));
          return names;
        }
        if (value[i] == ',') {
          advance(',');
          break;
        }
        // After a closing quote only a comma or the end may follow. For `"a"b` the error points at
        // the quote in column 3, while a newline there is reported as a line break.
        if (value[i] == '\n') return RecordError(line, column, kLineBreak);
        return RecordError(line, quoteColumn, kBadQuote);
      }
      names.push_back(std::move(name));
      continue;
    }
    // Unquoted fields are taken as they are, spaces included, up to the next comma.
    while (i < value.size() && value[i] != ',') {
      char c = value[i];
      if (c == '"') return RecordError(line, column, kBareQuote);
      // A second line would be a second record; refuse it rather than drop it.
      if (c == '\n') return RecordError(line, column, kLineBreak);
      name += c;
      advance(c);
    }
    names.push_back(std::move(name));
    if (i == value.size()) return names;
    advance(',');
  }
}

// Command words are removed as the loop descends, so `rest` ends up holding only the flags and
// arguments of the chosen command.
Invocation Parse(Command& root, const std::vector<std::string>& args) {
  AddDefaultCommands(root);
  Command* command = &root;
  std::vector<std::string> rest = args;
  while (!command->children().empty()) {
    std::optional<size_t> at = FirstCommandWord(*command, rest);
    Command* child = at ? command->FindChild(rest[*at]) : nullptr;
    // With no named child, a default child is entered without consuming any word, unless the
    // arguments are only this command's own help or version flags.
    if (!child && command->defaultChild && !OnlyOwnFlags(*command, rest)) {
      command = command->defaultChild;
      continue;
    }
    // No command word and no default child: the current command handles the rest.
    if (!at) break;
    if (!child) return UnknownCommand(*command, rest[*at]);
    rest.erase(rest.begin() + static_cast<ptrdiff_t>(*at));
    command = child;
  }

  Invocation inv;
  inv.command = command;
  // Raw-argument commands get every word unchanged: no flag reset and no flag parsing, so even
  // "--help" reaches them as an argument.
  if (command->rawArgs) {
    inv.args = std::move(rest);
    return inv;
  }
  ResetFlags(*command);
  if (Error e = ParseFlags(*command, rest, inv)) {
    inv.failure = Invocation::Failure::kFlag;
    inv.error = std::move(e);
    return inv;
  }
  // Help is answered before the checks below, so "--help" on a command with children never reports
  // an unknown command.
  if (inv.help) return inv;
  // Words after "--" at a command with children still have to name one.
  if (!command->children().empty() && !inv.args.empty())
    return UnknownCommand(*command, inv.args.front());
  // The remaining words are a path from the root: `help remote add` resolves to the add command
  // under remote, refusing unknown or hidden names, and that command's help is shown.
  if (command->helpCommand) {
    // `help a b` shows the help of the command at that path.
    Command* target = &command->root();
    for (const std::string& word : inv.args) {
      Command* child = target->FindChild(word);
      if (!child || child->hidden) return UnknownCommand(*target, word);
      target = child;
    }
    inv.command = target;
    inv.args.clear();
    inv.help = true;
  }
  return inv;
}

}  // namespace tamrix::cli
