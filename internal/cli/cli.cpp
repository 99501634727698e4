// Running a command line, and the layer's own commands: help, completion and the hidden
// completion requests that the completion scripts make.

#include "internal/cli/cli.hpp"

#include <algorithm>

namespace tamrix::cli {

namespace {

// Names of the two hidden request commands that the completion scripts call back into; the first
// one's presence under the root also tells AddDefaultCommands that it has already run.
constexpr char kCompleteRequest[] = "__complete";
constexpr char kCompleteRequestNoDesc[] = "__completeNoDesc";

// Builds the long help of one `completion <shell>` subcommand, splicing the program name `p` into
// each load command; any shell other than bash, zsh or fish gets the powershell text.
std::string HowToLoad(std::string_view shell, const std::string& p) {
  if (shell == "bash")
    return "Generate the autocompletion script for bash.\n\n"
           "The script needs nothing but bash itself.\n\n"
           "To load completions in your current shell session:\n\n"
           "\tsource <(" +
           p +
           " completion bash)\n\n"
           "To load completions for every new session, add that line to ~/.bashrc, or,\n"
           "where the bash-completion package is installed, execute once:\n\n"
           "\t" +
           p + " completion bash > ~/.local/share/bash-completion/completions/" + p +
           "\n\n"
           "You will need to start a new shell for this setup to take effect.\n";
  if (shell == "zsh")
    return "Generate the autocompletion script for zsh.\n\n"
           "If shell completion is not already enabled in your environment, enable it by\n"
           "executing once:\n\n"
           "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
           "To load completions in your current shell session:\n\n"
           "\tsource <(" +
           p +
           " completion zsh)\n\n"
           "To load completions for every new session, execute once:\n\n"
           "\t" +
           p + " completion zsh > \"${fpath[1]}/_" + p +
           "\"\n\n"
           "You will need to start a new shell for this setup to take effect.\n";
  if (shell == "fish")
    return "Generate the autocompletion script for fish.\n\n"
           "To load completions in your current shell session:\n\n"
           "\t" +
           p +
           " completion fish | source\n\n"
           "To load completions for every new session, execute once:\n\n"
           "\t" +
           p + " completion fish > ~/.config/fish/completions/" + p +
           ".fish\n\n"
           "You will need to start a new shell for this setup to take effect.\n";
  return "Generate the autocompletion script for powershell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\t" +
         p +
         " completion powershell | Out-String | Invoke-Expression\n\n"
         "To load completions for every new session, add the output of the above command\n"
         "to your powershell profile.\n";
}

// Choices for `help`: the commands under the path typed so far.
std::vector<Choice> CommandChoices(Command& root, const std::vector<std::string>& typed,
                                   std::string_view current) {
  // Walks the typed words down from the root; a word naming no child, or naming a hidden one, ends
  // completion with no choices, so `help secret` offers nothing.
  Command* at = &root;
  for (const std::string& word : typed) {
    at = at->FindChild(word);
    if (!at || at->hidden) return {};
  }
  std::vector<Choice> out;
  // `help` itself and hidden commands are never offered; an empty `current` matches every
  // remaining child.
  for (const Command* child : at->children())
    if (!child->hidden && !child->helpCommand && child->name().starts_with(current))
      out.push_back({child->name(), child->shortDesc});
  // Sorting by value makes the order independent of the order children were added, e.g.
  // completion, get for a root that got `get` first.
  std::sort(out.begin(), out.end(),
            [](const Choice& a, const Choice& b) { return a.value < b.value; });
  return out;
}

}  // namespace

void AddDefaultCommands(Command& root) {
  // A root without children is a single-command program and gets nothing; the request commands are
  // added last, so finding the first one means every default is already there.
  if (root.children().empty() || root.FindChild(kCompleteRequest)) return;
  std::string program = root.name();

  if (!root.FindChild("help")) {
    // The use line "help [command]" makes the command's name "help".
    auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                          "Help shows the help of any command.\nType " + program +
                                              " help [path to command] for its full details.");
    help->helpCommand = true;
    // Prints the root's help, the answer to a bare `help`; in the tests `help get` shows get's
    // help instead, because the help command's words name the command to describe.
    help->action = [](const Context& c) {
      c.out.Write(Help(c.command.root()));
      return Error();
    };
    // Holds a reference to root; the help command is owned by root, so it never outlives the tree
    // it walks.
    help->completeArgs = [&root](const std::vector<std::string>& typed, std::string_view cur) {
      return CommandChoices(root, typed, cur);
    };
    root.AddOwnedCommand(std::move(help));
  }

  if (!root.FindChild("completion")) {
    auto completion = std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell",
        "Generate the autocompletion script for " + program +
            " for the specified shell.\nSee the help of each subcommand for how to load the "
            "script.");
    for (const std::string& shell : CompletionShells()) {
      auto sub = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell,
                                           HowToLoad(shell, program));
      // The flag keeps only a raw pointer, so the bool lives in a shared_ptr that the action's
      // copies also hold, keeping it valid for as long as the command can run.
      auto noDescriptions = std::make_shared<bool>(false);
      sub->BoolFlag(noDescriptions.get(), "no-descriptions", false,
                    "disable completion descriptions");
      sub->action = [shell, noDescriptions](const Context& c) {
        // Reads the program name from the tree at run time rather than using `program`.
        c.out.Write(CompletionScript(shell, c.command.root().name(), !*noDescriptions));
        return Error();
      };
      completion->AddOwnedCommand(std::move(sub));
    }
    root.AddOwnedCommand(std::move(completion));
  }

  // true builds kCompleteRequest, false builds kCompleteRequestNoDesc, whose answers omit
  // descriptions.
  for (bool descriptions : {true, false}) {
    auto request = std::make_unique<Command>(
        std::string(descriptions ? kCompleteRequest : kCompleteRequestNoDesc) + " [command-line]",
        "Request shell completion choices for the specified command-line");
    request->hidden = true;
    // With rawArgs, words such as "--format" reach Complete untouched instead of being parsed as
    // this command's own flags.
    request->rawArgs = true;
    request->action = [descriptions](const Context& c) {
      c.out.Write(Complete(c.command.root(), c.args, descriptions));
      return Error();
    };
    root.AddOwnedCommand(std::move(request));
  }
}

Error Execute(Command& root, const std::vector<std::string>& args, Stream& out, Stream& err) {
  Invocation inv = Parse(root, args);
  Command& command = *inv.command;
  switch (inv.failure) {
    // For an unknown command the hint names the command concerned, e.g. "Run 'prog completion
    // --help'" after `completion bsh`.
    case Invocation::Failure::kUnknownCommand:
      err.Write("Error: " + inv.error.message() + "\n");
      err.Write("Run '" + command.path() + " --help' for usage.\n");
      return inv.error;
    case Invocation::Failure::kFlag:
      err.Write("Error: " + inv.error.message() + "\n");
      // A flag error shows the usage block of the command whose flags were being parsed.
      err.Write(Usage(command) + "\n");
      return inv.error;
    case Invocation::Failure::kNone:
      break;
  }
  // Help is checked before version, so `-vh` prints help.
  if (inv.help) {
    out.Write(Help(command));
    return {};
  }
  if (inv.version) {
    out.Write(command.name() + " version " + command.version + "\n");
    return {};
  }
  // A command without an action, such as the root or `completion` alone, answers with its help and
  // succeeds.
  if (!command.action) {
    out.Write(Help(command));
    return {};
  }
  Error e = command.action(Context{command, inv.args, out, err});
  // Action errors get the same "Error: " line and usage block as flag errors; the error itself is
  // returned unchanged.
  if (e) {
    err.Write("Error: " + e.message() + "\n");
    err.Write(Usage(command) + "\n");
  }
  return e;
}

}  // namespace tamrix::cli
