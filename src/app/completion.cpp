/*
 * Generates completion scripts for bash, zsh and fish from a CLI11 command tree. The tree is first
 * reduced to plain records of commands and flags, which one generator per shell then turns into
 * script text. A new visible command or long flag is thus picked up without changes here; only the
 * words that follow "help" and "completion" are chosen by command name. An unknown shell name
 * gives an empty string.
 */
#include "app/completion.h"

#include <vector>

namespace app {

namespace {

struct flag {
  std::string name;  // "--url"
  std::string help;
  bool takesValue;
};

struct command {
  std::string name, help;
  std::vector<flag> flags;
  std::vector<std::string> words;  // what may follow: help topics, shells
};

std::vector<flag> flagsOf(const CLI::App& app) {
  std::vector<flag> out;
  // An empty group is how CLI11 hides an option, so hidden ones stay out of the scripts too.
  for (const CLI::Option* o : app.get_options()) {
    // Help is offered by every script on its own.
    if (o->get_positional() || o->get_group().empty() || o == app.get_help_ptr()) continue;
    // An option with two long names gives two entries with the same help; one with only a short
    // name gives none.
    for (const auto& l : o->get_lnames()) {
      out.push_back({"--" + l, o->get_description(), o->get_items_expected_max() > 0});
    }
  }
  return out;
}

// The visible commands, in the order they were added.
std::vector<command> commandsOf(const CLI::App& root) {
  std::vector<command> out;
  // With a filter, CLI11 goes through all registered subcommands; without one it would return only
  // those parsed on this command line.
  auto subs = root.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  std::vector<std::string> names;
  // Collected before the main loop, so that "help" can offer commands added after it.
  for (const CLI::App* s : subs) names.push_back(s->get_name());
  for (const CLI::App* s : subs) {
    command c{s->get_name(), s->get_description(), flagsOf(*s), {}};
    if (c.name == "help") c.words = names;
    if (c.name == "completion")
      c.words.assign(std::begin(kCompletionShells), std::end(kCompletionShells));
    out.push_back(std::move(c));
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Inside single quotes, for every shell here: ' ends the quote, so it is
// written as '\'' (POSIX shells) or \' (fish).
std::string shQuote(std::string_view s, bool fish = false) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // For example, it's becomes 'it'\''s' for POSIX shells and 'it\'s' for fish.
      out += fish ? "\\'" : "'\\''";
    } else if (fish && c == '\\') {
      // Fish reads a backslash as an escape before a quote or another backslash even inside single
      // quotes; the other shells take it literally there.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string bash(const std::string& prog, const std::vector<command>& cmds) {
  std::vector<std::string> top;
  for (const auto& c : cmds) top.push_back(c.name);
  std::vector<std::string> valued;
  std::string cases;
  for (const auto& c : cmds) {
    std::vector<std::string> flags;
    for (const auto& f : c.flags) {
      flags.push_back(f.name);
      // The flags of all commands share one list, because the script tests the previous word
      // before it has found the command. A repeated name is harmless in a case pattern.
      if (f.takesValue) valued.push_back(f.name);
    }
    flags.push_back("-h");
    flags.push_back("--help");
    cases += "    " + c.name + ") words=" + shQuote(join(c.words, " ")) +
             " flags=" + shQuote(join(flags, " ")) + " ;;\n";
  }
  std::string fn = "_" + prog + "_complete";
  std::string s = "# bash completion for " + prog + "; load it with: source <(" + prog +
                  " completion bash)\n" + fn + "() {\n" +
                  "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                  "  local cmd= words= flags= i\n";
  // With no such flags the case arm would have an empty pattern, which is a bash syntax error.
  if (!valued.empty()) {
    s += "  case $prev in\n    " + join(valued, "|") + ") COMPREPLY=(); return ;;\n  esac\n";
  }
  // The emitted loop stops before the word being typed: while "sta" is being completed as the
  // first word, cmd stays empty and the command names are offered.
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    case ${COMP_WORDS[i]} in\n"
       "      -*) ;;\n"
       "      *) cmd=${COMP_WORDS[i]}; break ;;\n"
       "    esac\n"
       "  done\n"
       "  case $cmd in\n"
       "    '') words=" +
       shQuote(join(top, " ")) + " flags='-h --help' ;;\n" + cases +
       "  esac\n"
       "  [[ $cur == -* ]] && words=$flags\n"
       "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
       "}\n"
       "complete -F " +
       fn + " " + prog + "\n";
  return s;
}

// In a zsh _describe entry or _arguments option, ":" separates and brackets
// delimit the help.
std::string zshText(std::string_view s) {
  std::string out;
  for (char c : s) {
    // For example, "a:b [c]" becomes "a\:b \[c\]". The backslash is escaped too, so that one in
    // the help stays literal.
    if (c == ':' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh(const std::string& prog, const std::vector<command>& cmds) {
  std::string fn = "_" + prog;
  std::string s = "#compdef " + prog + "\n# zsh completion for " + prog +
                  "; load it with: source <(" + prog + " completion zsh)\n" + fn +
                  "() {\n  local -a commands\n  commands=(\n";
  // Name and help are escaped separately, which leaves the colon between them as the only bare
  // one, where _describe splits. Shell quoting comes last, around the whole entry.
  for (const auto& c : cmds) s += "    " + shQuote(zshText(c.name) + ":" + zshText(c.help)) + "\n";
  // CURRENT is 2 for the first word after the program. For the word after a command it is 3, and
  // the emitted shift and decrement bring it back to 2, which the arms below test.
  s += "  )\n"
       "  if (( CURRENT == 2 )); then\n"
       "    _describe -t commands '" +
       prog +
       " command' commands\n"
       "    return\n"
       "  fi\n"
       "  # From here on the command's own words, as _arguments expects them.\n"
       "  local cmd=$words[2]\n"
       "  shift words\n"
       "  (( CURRENT-- ))\n"
       "  case $cmd in\n";
  for (const auto& c : cmds) {
    s += "    " + c.name + ")\n";
    if (c.name == "help") {
      s += "      (( CURRENT == 2 )) && _describe -t commands '" + prog + " command' commands\n";
    } else if (!c.words.empty()) {
      s += "      (( CURRENT == 2 )) && compadd -- " + join(c.words, " ") + "\n";
    } else {
      s += "      _arguments";
      for (const auto& f : c.flags) {
        std::string option = f.name + "[" + zshText(f.help) + "]";
        // Tells _arguments that the option consumes the next word; the empty action after the last
        // colon offers no matches for it.
        if (f.takesValue) option += ":value:";
        s += " " + shQuote(option);
      }
      // The list in parentheses stops other options and arguments from being offered once help is
      // given. The braces stay outside the quotes so that zsh expands them into two specs.
      s += " '(- *)'{-h,--help}'[Show help]'\n";
    }
    s += "      ;;\n";
  }
  // Autoloaded, the script's text runs as the body of the function itself and must call the newly
  // defined one; sourced, it only registers it with compdef.
  s += "  esac\n"
       "}\n"
       "if [ \"$funcstack[1]\" = \"" +
       fn + "\" ]; then\n  " + fn + " \"$@\"\nelse\n  compdef " + fn + " " + prog + "\nfi\n";
  return s;
}

std::string fish(const std::string& prog, const std::vector<command>& cmds) {
  std::vector<std::string> names;
  for (const auto& c : cmds) names.push_back(c.name);
  std::string c0 = "complete -c " + prog;
  std::string s = "# fish completion for " + prog + "; load it with: " + prog +
                  " completion fish | source\n" + c0 + " -f\n";
  s += c0 + " -n __fish_use_subcommand -s h -l help -d 'Show help'\n";
  for (const auto& c : cmds) {
    s += c0 + " -n __fish_use_subcommand -a " + shQuote(c.name, true) + " -d " +
         shQuote(c.help, true) + "\n";
  }
  for (const auto& c : cmds) {
    std::string cond = " -n " + shQuote("__fish_seen_subcommand_from " + c.name, true);
    for (const auto& f : c.flags) {
      // Fish's -l wants the bare name, so "--url" loses its two dashes; -r marks a flag that needs
      // a value.
      s += c0 + cond + " -l " + f.name.substr(2) + (f.takesValue ? " -r" : "") + " -d " +
           shQuote(f.help, true) + "\n";
    }
    if (!c.words.empty()) s += c0 + cond + " -a " + shQuote(join(c.words, " "), true) + "\n";
    s += c0 + cond + " -s h -l help -d 'Show help'\n";
  }
  return s;
}

}  // namespace

std::string completionScript(const CLI::App& root, std::string_view shell) {
  auto cmds = commandsOf(root);
  // The generators put this name unquoted into commands and function names, so it must be a plain
  // shell word.
  const std::string& prog = root.get_name();
  if (shell == "bash") return bash(prog, cmds);
  if (shell == "zsh") return zsh(prog, cmds);
  if (shell == "fish") return fish(prog, cmds);
  return "";
}

}  // namespace app
