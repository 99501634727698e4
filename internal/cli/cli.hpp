#pragma once
// The command-line layer: a tree of command records with long-only flags, parsing, generated
// help and usage, suggestions for mistyped commands, and shell completion. It knows nothing
// of the program that uses it; the program describes its commands and flags in tables.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "internal/stream.hpp"

namespace tamrix::cli {

class Command;

/// What a flag holds.
enum class FlagType { kString, kStrings, kBool };

/// One value that completion offers for a flag, with a short description.
struct Choice {
  std::string value;
  std::string description;
};

/// A flag of one command. Program flags are long-only; only the layer's own bool flags
/// (help, version) carry a one-letter form.
struct Flag {
  std::string name;       ///< long name, without the dashes
  char shorthand = '\0';  ///< one-letter form, or '\0'
  FlagType type = FlagType::kString;
  std::string usage;                        ///< help text
  std::string defaultString;                ///< kString: the default, shown in help when not empty
  std::vector<std::string> defaultStrings;  ///< kStrings: the default
  bool defaultBool = false;                 ///< kBool: the default
  std::string* stringVar = nullptr;
  std::vector<std::string>* stringsVar = nullptr;
  bool* boolVar = nullptr;
  std::vector<Choice> choices;  ///< values completion offers
  bool completeFiles = false;   ///< completion offers file names for the value
  bool hidden = false;          ///< parsed, but absent from help and completion

  /// True when the flag reads a value (string or list of strings).
  bool takesValue() const { return type != FlagType::kBool; }
};

/// What an action is called with.
struct Context {
  Command& command;
  const std::vector<std::string>& args;  ///< positional words left after flag parsing
  Stream& out;
  Stream& err;
};

/// A command's action; an empty function makes the command answer with its help.
using Action = std::function<Error(const Context&)>;

/// Completion of positional words: given the words already typed after the command and the
/// current partial word, the candidates.
using ArgCompleter =
    std::function<std::vector<Choice>(const std::vector<std::string>&, std::string_view)>;

/// One command record.
class Command {
 public:
  Command() = default;
  Command(std::string useLine, std::string shortText, std::string longText = "")
      : use(std::move(useLine)), shortDesc(std::move(shortText)), longDesc(std::move(longText)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;        ///< use line: the name, optionally followed by argument words
  std::string shortDesc;  ///< one line, shown in lists of commands
  std::string longDesc;   ///< shown at the top of the command's help
  std::string version;    ///< when set, the command has -v/--version
  Action action;
  bool hidden = false;   ///< absent from help, suggestions and completion
  bool rawArgs = false;  ///< flags are not parsed: every word goes to the action
  ArgCompleter completeArgs;
  bool helpCommand = false;  ///< the layer's own `help`: its words name a command
  /// The child that takes the words when none of them names a child (a bare invocation
  /// included); only help and version alone stay with this command. Null: none.
  Command* defaultChild = nullptr;

  /// The first word of the use line.
  std::string name() const;
  /// The names from the root down to this command, separated by blanks.
  std::string path() const;
  /// The root of the tree.
  Command& root();
  Command* parent() const { return parent_; }
  /// Children in the order they were added.
  const std::vector<Command*>& children() const { return children_; }
  /// The child with exactly this name (hidden ones included), or null.
  Command* FindChild(std::string_view name) const;
  /// The flags registered on this command (help and version not included).
  const std::vector<Flag>& flags() const { return flags_; }
  /// These flags plus -h/--help and, where a version is set, -v/--version, by name.
  std::vector<Flag> EffectiveFlags() const;

  /// Adds a child that the caller keeps alive.
  void AddCommand(Command* child);
  /// Adds a child that this command owns.
  Command& AddOwnedCommand(std::unique_ptr<Command> child);

  /// Registers a string flag and sets `var` to its default.
  Flag& StringFlag(std::string* var, std::string name, std::string defaultValue, std::string usage);
  /// Registers a list-of-strings flag (values read as comma-separated records).
  Flag& StringsFlag(std::vector<std::string>* var, std::string name,
                    std::vector<std::string> defaultValue, std::string usage);
  /// Registers a bool flag.
  Flag& BoolFlag(bool* var, std::string name, bool defaultValue, std::string usage);

 private:
  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  std::vector<std::unique_ptr<Command>> owned_;
  std::vector<Flag> flags_;
};

/// The outcome of parsing a command line, before any action runs.
struct Invocation {
  enum class Failure { kNone, kUnknownCommand, kFlag };
  /// What was wrong with a flag, for programs that word their own messages.
  enum class FlagProblem { kNone, kSyntax, kUnknown, kNeedsValue, kBadValue };

  Command* command = nullptr;     ///< the command named; on failure, the one it concerns
  std::vector<std::string> args;  ///< positional words for the action
  bool help = false;              ///< show the command's help
  bool version = false;           ///< show the version
  Failure failure = Failure::kNone;
  Error error;
  FlagProblem flagProblem = FlagProblem::kNone;  ///< with kFlag
  std::string flagName;                          ///< with kFlag: the flag's long name, or ""
  std::string unknownWord;         ///< with kUnknownCommand: the word that names no command
  std::vector<std::string> given;  ///< long names of the flags given, in order, repeats once
};

/// Adds the layer's own commands under a root with children: `help`, `completion` with one
/// subcommand per shell, and the hidden completion requests. Idempotent.
void AddDefaultCommands(Command& root);

/// Resolves the command and parses its flags, writing the flag variables; runs nothing.
Invocation Parse(Command& root, const std::vector<std::string>& args);

/// Parses `args` (without the program name) and runs what they ask for. Help and version go
/// to `out`. On failure it writes its own "Error: " line and the usage block or the hint to
/// `err` and returns the error.
Error Execute(Command& root, const std::vector<std::string>& args, Stream& out, Stream& err);

/// A command's help: its long description (or short one), an empty line, its usage block.
std::string Help(const Command& command);
/// A command's usage block, ending in a line break.
std::string Usage(const Command& command);
/// The flag lines of a help text, aligned, one per flag.
std::string FlagUsages(const std::vector<Flag>& flags);
/// The flag called `name` (without dashes) among `flags`, or null; parsing and completion
/// both look flags up here.
const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view name);
/// The flag whose one-letter form is `c` among `flags`, or null.
const Flag* FindShorthand(const std::vector<Flag>& flags, char c);

/// One comma-separated record as a list-of-strings flag reads it: names may be enclosed in
/// double quotes (then a comma is allowed and "" stands for one quote); no trimming; an
/// empty value gives no names.
Result<std::vector<std::string>> ParseRecord(std::string_view value);

/// A string in double quotes with backslash escapes for quotes, backslashes and what does
/// not print.
std::string Quote(std::string_view s);
/// The first character of `s` (one UTF-8 sequence, or one byte) in single quotes.
std::string QuoteChar(std::string_view s);
/// The edit distance of two strings, counted in characters, ignoring ASCII case.
size_t EditDistance(std::string_view a, std::string_view b);
/// "\n\nDid you mean this?\n" and one "\t<name>\n" per close command, or "".
std::string Suggestions(const Command& parent, std::string_view typed);

/// Answers a completion request: `words` are the words after the program's name up to the
/// cursor, the last being the partial word (possibly empty). One candidate per line
/// ("value" or "value\tdescription"), then ":0" (use them) or ":1" (complete file names).
std::string Complete(Command& root, const std::vector<std::string>& words, bool descriptions);

/// The shells with a completion script.
const std::vector<std::string>& CompletionShells();
/// The completion script of `shell` for the program `program`.
std::string CompletionScript(std::string_view shell, std::string_view program, bool descriptions);

}  // namespace tamrix::cli
