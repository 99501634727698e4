// Command records, their flags, and the help and usage texts made from them.

#include <algorithm>

#include "internal/cli/cli.hpp"

namespace tamrix::cli {

namespace {

// Help, usage and lists of commands show commands in name order, whatever the order of adding.
std::vector<const Command*> SortedVisibleChildren(const Command& command) {
  // Hidden children are left out before sorting; std::sort is not stable, so two children with the
  // same name may come out in either order.
  std::vector<const Command*> out;
  for (const Command* child : command.children())
    if (!child->hidden) out.push_back(child);
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// Only the six ASCII whitespace characters are trimmed. Usage and Help use this to drop the
// trailing newline of a section, so sections join with exactly one blank line between them.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

// Bool flags get an empty word. FlagUsages also skips the type word for them, so "--verbose" shows
// no type while "--output string" does. The return after the switch covers values outside the
// listed enumerators.
const char* TypeWord(FlagType type) {
  switch (type) {
    case FlagType::kString:
      return "string";
    case FlagType::kStrings:
      return "strings";
    case FlagType::kBool:
      return "";
  }
  return "";
}

// A flag whose default is empty (empty string, empty list or false) shows no default at all. List
// elements are joined unquoted: defaultStrings {"a","b"} gives " (default [a,b])", while a string
// default goes through Quote.
std::string DefaultText(const Flag& flag) {
  switch (flag.type) {
    case FlagType::kString:
      return flag.defaultString.empty() ? "" : " (default " + Quote(flag.defaultString) + ")";
    case FlagType::kStrings: {
      if (flag.defaultStrings.empty()) return "";
      std::string joined;
      for (const std::string& s : flag.defaultStrings) joined += (joined.empty() ? "" : ",") + s;
      return " (default [" + joined + "])";
    }
    case FlagType::kBool:
      return flag.defaultBool ? " (default true)" : "";
  }
  return "";
}

}  // namespace

// The name is the text of `use` before its first space: "deploy NAME [flags]" gives "deploy". When
// there is no space, find returns npos and substr keeps the whole string.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

// Builds the path by recursing up to the root and joining names with single spaces, as in "tool
// remote add". A command without a parent is its own path.
std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

Command& Command::root() { return parent_ ? parent_->root() : *this; }

// This is a linear scan in adding order. Hidden children match too, so callers that must refuse
// hidden commands check `hidden` themselves. With duplicate names, the first added wins.
Command* Command::FindChild(std::string_view wanted) const {
  for (Command* child : children_)
    if (child->name() == wanted) return child;
  return nullptr;
}

// Help and version are made fresh on each call and never stored in flags_. Version is added only
// when `version` is non-empty. Neither has a boolVar, which FlagState::Set relies on to route them
// to inv->help and inv->version. stable_sort keeps a user flag named "help" ahead of the made-up
// one, so FindFlag returns the user's flag.
std::vector<Flag> Command::EffectiveFlags() const {
  std::vector<Flag> out = flags_;
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.type = FlagType::kBool;
  help.usage = "help for " + name();
  out.push_back(help);
  if (!version.empty()) {
    Flag v;
    v.name = "version";
    v.shorthand = 'v';
    v.type = FlagType::kBool;
    v.usage = "version for " + name();
    out.push_back(v);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Flag& a, const Flag& b) { return a.name < b.name; });
  return out;
}

// The parent does not take ownership here: the caller must keep `child` alive as long as this
// command. Setting parent_ is what makes path() and root() work from the child.
void Command::AddCommand(Command* child) {
  child->parent_ = this;
  children_.push_back(child);
}

// The raw pointer is taken before the move, because moving empties `child`. The owned_ list then
// keeps the command alive for as long as this parent lives.
Command& Command::AddOwnedCommand(std::unique_ptr<Command> child) {
  Command* raw = child.get();
  owned_.push_back(std::move(child));
  AddCommand(raw);
  return *raw;
}

// The variable receives the default at once, so it holds a sensible value even if no parse ever
// runs. The returned reference points into flags_ and is valid only until the next flag is added
// to this command.
Flag& Command::StringFlag(std::string* var, std::string flagName, std::string defaultValue,
                          std::string usageText) {
  Flag f;
  f.name = std::move(flagName);
  f.type = FlagType::kString;
  f.usage = std::move(usageText);
  f.defaultString = std::move(defaultValue);
  f.stringVar = var;
  *var = f.defaultString;
  flags_.push_back(std::move(f));
  return flags_.back();
}

Flag& Command::StringsFlag(std::vector<std::string>* var, std::string flagName,
                           std::vector<std::string> defaultValue, std::string usageText) {
  Flag f;
  f.name = std::move(flagName);
  f.type = FlagType::kStrings;
  f.usage = std::move(usageText);
  f.defaultStrings = std::move(defaultValue);
  f.stringsVar = var;
  *var = f.defaultStrings;
  flags_.push_back(std::move(f));
  return flags_.back();
}

Flag& Command::BoolFlag(bool* var, std::string flagName, bool defaultValue, std::string usageText) {
  Flag f;
  f.name = std::move(flagName);
  f.type = FlagType::kBool;
  f.usage = std::move(usageText);
  f.defaultBool = defaultValue;
  f.boolVar = var;
  *var = defaultValue;
  flags_.push_back(std::move(f));
  return flags_.back();
}

// The forms are built in a first pass so that the widest one fixes the help column. Example: "
// -o, --output string" is 21 characters and "      --all" is 11, so --all is padded with 21-11+3 =
// 13 spaces and both help texts start at column 24.
std::string FlagUsages(const std::vector<Flag>& flags) {
  // Each line: the forms and the type word, then the help text in a common column.
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag& flag : flags) {
    if (flag.hidden) continue;
    // Without a shorthand, six spaces stand in for "  -x, ", so every "--name" lines up in the
    // same column.
    std::string forms = flag.shorthand ? std::string("  -") + flag.shorthand + ", --" + flag.name
                                       : "      --" + flag.name;
    if (flag.type != FlagType::kBool) forms += std::string(" ") + TypeWord(flag.type);
    width = std::max(width, forms.size());
    lines.emplace_back(forms, flag.usage + DefaultText(flag));
  }
  std::string out;
  for (const auto& [forms, text] : lines)
    out += forms + std::string(width - forms.size() + 3, ' ') + text + "\n";
  return out;
}

// The usage line is built from the parent's path plus this command's full `use`, so argument words
// such as NAME are kept. " [flags]" is appended only when `use` does not already mention it.
std::string Usage(const Command& command) {
  std::vector<const Command*> children = SortedVisibleChildren(command);
  std::string out = "Usage:";
  if (command.action) {
    std::string line =
        command.parent() ? command.parent()->path() + " " + command.use : command.use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  if (!children.empty()) {
    out += "\n  " + command.path() + " [command]";
    // Names are padded to at least 11 characters, plus one space, so with short names such as
    // "add" the descriptions start 12 columns after the indent.
    size_t pad = 11;
    for (const Command* child : children) pad = std::max(pad, child->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* child : children) {
      std::string name = child->name();
      out += "\n  " + name + std::string(pad - name.size() + 1, ' ') + child->shortDesc;
    }
  }
  // The Flags section always appears, because EffectiveFlags always includes help.
  out += "\n\nFlags:\n" + TrimRight(FlagUsages(command.EffectiveFlags()));
  if (!children.empty())
    out += "\n\nUse \"" + command.path() + " [command] --help\" for more information about a " +
           "command.";
  out += "\n";
  return out;
}

std::string Help(const Command& command) {
  // longDesc is preferred; shortDesc is the fallback. A command with neither gets no description
  // paragraph.
  std::string text = TrimRight(command.longDesc.empty() ? command.shortDesc : command.longDesc);
  std::string out = text.empty() ? "" : text + "\n\n";
  // A command with no action and no visible children shows only its description and no usage.
  if (command.action || !SortedVisibleChildren(command).empty()) out += Usage(command);
  return out;
}

// Returns a pointer into `flags`, valid only while that vector lives unchanged; the first flag
// with the name wins.
const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view name) {
  for (const Flag& f : flags)
    if (f.name == name) return &f;
  return nullptr;
}

const Flag* FindShorthand(const std::vector<Flag>& flags, char c) {
  for (const Flag& f : flags)
    if (f.shorthand && f.shorthand == c) return &f;
  return nullptr;
}

}  // namespace tamrix::cli
