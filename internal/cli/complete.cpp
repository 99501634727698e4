// Shell completion: the answers to completion requests, and the scripts that make them.
//
// A script sends the words after the program's name up to the cursor (the last one being the
// partial word, possibly empty) to the hidden request command. The answer is one candidate
// per line, "value" or "value<TAB>description", then a line ":<directive>": 0 means "offer
// these", 1 means "complete file names instead".

#include <algorithm>
#include <set>

#include "internal/cli/cli.hpp"

namespace tamrix::cli {

namespace {

// Newlines would split one candidate into several lines, and a tab would be read as the
// value/description separator, so all three are turned into spaces.
std::string OneLine(std::string s) {
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return s;
}

// Each character outside ASCII letters and digits becomes '_', so "my-tool" gives "my_tool", a
// name the scripts can use inside function names. Every byte of a multibyte character becomes its
// own '_'.
std::string Identifier(std::string_view program) {
  std::string out;
  for (char c : program) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

// The scan runs once, left to right, and inserted text is never scanned again, so a program name
// that itself contains a marker is copied as it stands. `descriptions` only chooses which request
// command the script calls.
std::string Fill(std::string_view script, std::string_view program, bool descriptions) {
  std::string out;
  std::string ident = Identifier(program);
  std::string request = descriptions ? "__complete" : "__completeNoDesc";
  for (size_t i = 0; i < script.size();) {
    if (script.compare(i, 3, "@P@") == 0) {
      out += program;
      i += 3;
    } else if (script.compare(i, 4, "@ID@") == 0) {
      out += ident;
      i += 4;
    } else if (script.compare(i, 5, "@REQ@") == 0) {
      out += request;
      i += 5;
    } else {
      out += script[i++];
    }
  }
  return out;
}

// After the request, directive bit 1 switches to compgen -f, with any "--flag=" put back in front
// of each file name. Otherwise each candidate loses the `keep` part before being added to
// COMPREPLY, because bash replaces only what follows the last word-break character.
constexpr std::string_view kBash = R"SCRIPT(# bash completion for @P@
# Load it with: source <(@P@ completion bash)

__@ID@_complete() {
    local line="${COMP_LINE:0:COMP_POINT}" rest w i j
    local -a words=()
    if [[ -z ${COMP_LINE-} ]]; then
        words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
    else
        # bash splits words at the characters of COMP_WORDBREAKS, as in --format=sh; words
        # that touch in the line are joined again, so that @P@ sees them as typed.
        for ((i = 0; i <= COMP_CWORD; i++)); do
            rest="${line#"${line%%[![:space:]]*}"}"
            if ((i == COMP_CWORD)); then
                w="$rest"
            else
                w="${COMP_WORDS[i]}"
            fi
            if ((i > 0 && ${#rest} == ${#line})); then
                words[-1]+="$w"
            else
                words+=("$w")
            fi
            line="${rest:${#w}}"
        done
    fi
    # What bash replaces is the end of the word after its last word-break character (as
    # "s" of "--format=s"); the part before it stays.
    local word="${words[-1]}" cur="${words[-1]}"
    for ((j = ${#word} - 1; j >= 0; j--)); do
        if [[ $COMP_WORDBREAKS == *"${word:j:1}"* ]]; then
            cur="${word:j+1}"
            break
        fi
    done
    local keep="${word:0:${#word}-${#cur}}"

    local out
    out="$(@P@ @REQ@ "${words[@]:1}" 2>/dev/null)" || return 0
    local -a lines=()
    mapfile -t lines <<<"$out"
    local directive="${lines[-1]}"
    [[ $directive == :* ]] || return 0
    unset 'lines[-1]'
    directive="${directive#:}"

    local -a found=()
    if ((directive & 1)); then
        local flag="" f
        if [[ $word == --*=* ]]; then
            flag="${word%%=*}="
            word="${word#*=}"
        fi
        while IFS= read -r f; do
            found+=("$flag$f")
        done < <(compgen -f -- "$word")
        compopt -o filenames 2>/dev/null
    else
        found=("${lines[@]}")
    fi

    COMPREPLY=()
    local tab=$'\t' entry value width=0
    for entry in "${found[@]}"; do
        value="${entry%%"$tab"*}"
        value="${value#"$keep"}"
        ((${#value} > width)) && width=${#value}
    done
    for entry in "${found[@]}"; do
        value="${entry%%"$tab"*}"
        value="${value#"$keep"}"
        # A single candidate is inserted, so it goes without its description.
        if ((${#found[@]} > 1)) && [[ $entry == *"$tab"* ]]; then
            printf -v value '%-*s  (%s)' "$width" "$value" "${entry#*"$tab"}"
            if [[ -n ${COLUMNS-} ]] && ((${#value} >= COLUMNS)); then
                value="${value:0:COLUMNS-2})"
            fi
        fi
        COMPREPLY+=("$value")
    done
}

complete -F __@ID@_complete @P@
)SCRIPT";

// $PREFIX is passed as the partial word. Colons in values are escaped because _describe splits
// each item at its first ':' into value and description. An empty list returns 1 so that zsh
// reports no matches.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @P@
# zsh completion for @P@
# Load it with: source <(@P@ completion zsh)

_@ID@() {
  local out directive line value
  local -a lines items
  out="$(@P@ @REQ@ "${(@)words[2,CURRENT-1]}" "$PREFIX" 2>/dev/null)" || return 1
  lines=("${(@f)out}")
  directive="${lines[-1]}"
  [[ $directive == :* ]] || return 1
  directive="${directive#:}"
  lines=("${(@)lines[1,-2]}")
  if (( directive & 1 )); then
    [[ $PREFIX == --*=* ]] && compset -P '*='
    _files
    return
  fi
  for line in "${lines[@]}"; do
    [[ -n $line ]] || continue
    value="${${line%%$'\t'*}//:/\\:}"
    if [[ $line == *$'\t'* ]]; then
      items+=("$value:${line#*$'\t'}")
    else
      items+=("$value")
    fi
  done
  (( ${#items} )) || return 1
  _describe -t @ID@-choices '@P@' items
}

if [[ "${funcstack[1]}" == "_@ID@" ]]; then
  _@ID@ "$@"
else
  compdef _@ID@ @P@
fi
)SCRIPT";

// The program's own name is removed from the tokens and the token under the cursor is appended as
// the partial word. The candidate lines are printed unchanged because fish itself reads
// "value<TAB>description".
constexpr std::string_view kFish = R"SCRIPT(# fish completion for @P@
# Load it with: @P@ completion fish | source

function __@ID@_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l current (commandline -ct)
    set -l lines (@P@ @REQ@ $words "$current" 2>/dev/null)
    or return
    set -q lines[1]; or return
    string match -q -- ':*' $lines[-1]; or return
    set -l directive (string sub -s 2 -- $lines[-1])
    set -e lines[-1]
    if test (math "bitand($directive, 1)") -eq 1
        set -l flag (string match -r -- '^--[^=]*=' $current)
        set -l word (string replace -r -- '^--[^=]*=' '' $current)
        for path in (__fish_complete_path "$word")
            printf '%s%s\n' "$flag" $path
        end
        return
    end
    printf '%s\n' $lines
end

complete -c @P@ -e
complete -c @P@ -f -a '(__@ID@_complete)'
)SCRIPT";

// Words are cut at the cursor offset, so a word the cursor sits inside is sent only up to the
// cursor. An empty word under the cursor is sent explicitly so the program still sees a partial
// word at the end.
constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for @P@
# Load it with: @P@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@P@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words after the program's name up to the cursor; the last is the partial word.
    $words = @()
    foreach ($element in @($CommandAst.CommandElements | Select-Object -Skip 1)) {
        if ($element.Extent.StartOffset -ge $CursorPosition) { break }
        $text = $element.Extent.Text
        if ($element.Extent.EndOffset -gt $CursorPosition) {
            $text = $text.Substring(0, $CursorPosition - $element.Extent.StartOffset)
        }
        $words += $text
    }
    if ($WordToComplete -eq '') {
        # Older argument passing drops an empty argument unless it is written as "".
        $legacy = -not (Get-Variable PSNativeCommandArgumentPassing -ErrorAction Ignore) -or
            $PSNativeCommandArgumentPassing -eq 'Legacy'
        if ($legacy) { $words += '""' } else { $words += '' }
    }

    $lines = @(& '@P@' '@REQ@' @words 2>$null)
    if ($lines.Count -eq 0 -or -not $lines[-1].StartsWith(':')) { return }
    $directive = [int]$lines[-1].Substring(1)
    # With nothing returned, PowerShell completes file names itself.
    if ($directive -band 1) { return }
    foreach ($line in @($lines | Select-Object -SkipLast 1)) {
        $value, $description = $line -split "`t", 2
        if (-not $description) { $description = $value }
        [System.Management.Automation.CompletionResult]::new(
            $value, $value, 'ParameterValue', $description)
    }
}
)SCRIPT";

}  // namespace

// The list is built once, on first call, and the same vector is returned each time.
const std::vector<std::string>& CompletionShells() {
  static const std::vector<std::string> kShells = {"bash", "zsh", "fish", "powershell"};
  return kShells;
}

// Any name other than bash, zsh or fish falls through to the PowerShell script.
std::string CompletionScript(std::string_view shell, std::string_view program, bool descriptions) {
  std::string_view script = shell == "bash"   ? kBash
                            : shell == "zsh"  ? kZsh
                            : shell == "fish" ? kFish
                                              : kPowerShell;
  return Fill(script, program, descriptions);
}

// Default commands are added first, so completion walks the same command tree that Parse would. An
// empty request is treated as a single empty partial word, so completing right after the program
// name works.
std::string Complete(Command& root, const std::vector<std::string>& request, bool descriptions) {
  AddDefaultCommands(root);
  std::vector<std::string> words = request;
  if (words.empty()) words.emplace_back();
  const std::string current = words.back();
  words.pop_back();

  // Walk the words before the cursor as parsing would: descend into named commands, note
  // the flags given and whether the last one still waits for its value.
  Command* command = &root;
  // `flags` and `given` always belong to the current command; descending clears `given`, because
  // the parent's flags no longer apply.
  std::vector<Flag> flags = command->EffectiveFlags();
  std::set<std::string> given;
  std::vector<std::string> positional;
  bool dashdash = false;
  const Flag* pending = nullptr;
  for (const std::string& w : words) {
    // The word after a value-taking flag is that flag's value, so it is skipped rather than read
    // as a command or a positional word.
    if (pending) {
      pending = nullptr;
      continue;
    }
    if (dashdash || command->rawArgs) {
      positional.push_back(w);
      continue;
    }
    if (w == "--") {
      dashdash = true;
      continue;
    }
    // For "--name" without '=', eq is npos and substr(2, npos-2) takes the rest of the word.
    // Unknown long flags are skipped silently, since completion should not fail on them.
    if (w.size() > 2 && w.starts_with("--")) {
      size_t eq = w.find('=');
      const Flag* f = FindFlag(flags, std::string_view(w).substr(2, eq - 2));
      if (f) {
        given.insert(f->name);
        if (eq == std::string::npos && f->takesValue()) pending = f;
      }
      continue;
    }
    // Letters are walked until an unknown one or the first value-taking flag. Example: with -v
    // bool and -o taking a value, "-vo" leaves -o pending for the next word, while "-vofile" has
    // its value attached and leaves nothing pending.
    if (w.size() > 1 && w[0] == '-') {
      for (size_t j = 1; j < w.size(); ++j) {
        const Flag* f = FindShorthand(flags, w[j]);
        if (!f) break;
        given.insert(f->name);
        if (f->takesValue()) {
          if (j + 1 == w.size()) pending = f;
          break;
        }
      }
      continue;
    }
    // Only a word before any positional word can name a subcommand. A hidden child is not entered,
    // and its name counts as a positional word.
    Command* child = positional.empty() ? command->FindChild(w) : nullptr;
    if (child && !child->hidden) {
      command = child;
      flags = command->EffectiveFlags();
      given.clear();
      continue;
    }
    positional.push_back(w);
  }

  std::vector<Choice> choices;
  bool files = false;
  // The prefix is put back on each value because shells replace the whole word: completing
  // "--format=s" must answer "--format=sh", not "sh". A flag with completeFiles sets the file
  // directive, which later drops every candidate.
  auto valueChoices = [&](const Flag& flag, const std::string& prefix, std::string_view part) {
    if (flag.completeFiles) files = true;
    for (const Choice& c : flag.choices)
      if (c.value.starts_with(part)) choices.push_back({prefix + c.value, c.description});
  };
  auto flagChoices = [&] {
    for (const Flag& f : flags) {
      // A flag already given is not offered again, except list flags, which may repeat.
      if (f.hidden || (given.count(f.name) && f.type != FlagType::kStrings)) continue;
      std::string longForm = "--" + f.name;
      // Both forms are matched against the partial word, so "-" offers long and short forms while
      // "--" offers only long ones.
      if (longForm.starts_with(current)) choices.push_back({longForm, f.usage});
      std::string shortForm = f.shorthand ? std::string("-") + f.shorthand : "";
      if (f.shorthand && shortForm.starts_with(current)) choices.push_back({shortForm, f.usage});
    }
  };

  // The branches are tried in order, and only the first that applies runs: raw-argument command,
  // pending flag value, flag word, subcommand names, the command's own argument completer, then
  // flags for an empty word.
  if (command->rawArgs) {
    // Requests complete nothing.
  } else if (pending) {
    valueChoices(*pending, "", current);
  } else if (!dashdash && current.starts_with("-")) {
    size_t eq = current.find('=');
    // Only "--name=part" completes a value. A bare "--name" or a short form falls to flagChoices.
    // An unknown flag, or one that takes no value, yields nothing.
    if (current.starts_with("--") && eq != std::string::npos) {
      const Flag* f = FindFlag(flags, std::string_view(current).substr(2, eq - 2));
      if (f && f->takesValue())
        valueChoices(*f, current.substr(0, eq + 1), std::string_view(current).substr(eq + 1));
    } else {
      flagChoices();
    }
  } else if (!command->children().empty()) {
    // Subcommands are offered only before any positional word; they are sorted by name and hidden
    // ones are left out.
    if (positional.empty()) {
      std::vector<const Command*> children(command->children().begin(), command->children().end());
      std::sort(children.begin(), children.end(),
                [](const Command* a, const Command* b) { return a->name() < b->name(); });
      for (const Command* child : children)
        if (!child->hidden && child->name().starts_with(current))
          choices.push_back({child->name(), child->shortDesc});
    }
  } else if (command->completeArgs) {
    // The completer receives the positional words so far and the partial word, and its list
    // becomes the whole answer.
    choices = command->completeArgs(positional, current);
  } else if (!dashdash && current.empty()) {
    // Positional words mean nothing here; the flags are what can come next.
    flagChoices();
  }

  std::string out;
  // With the file directive, candidates are not printed, because the scripts complete file names
  // themselves.
  if (!files) {
    for (const Choice& c : choices) {
      out += OneLine(c.value);
      if (descriptions && !c.description.empty()) {
        out += '\t';
        out += OneLine(c.description);
      }
      out += "\n";
    }
  }
  // The directive line is always last, even with no candidates, because each script checks that
  // the final line starts with ':' and gives up otherwise.
  out += files ? ":1\n" : ":0\n";
  return out;
}

}  // namespace tamrix::cli
