// kelo: the command tree. Every action returns its error here, which is
// printed as "Error: <message>" with the command's usage; the exit status is
// then 1.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "app/commands.h"
#include "app/completion.h"
#include "app/history_command.h"
#include "app/instance.h"
#include "app/version.h"
#include "base/format.h"

namespace {

// Set as the footer of the debug command, so it follows the options in "kelo debug --help". The
// CommandTree test searches that help for the second key location with its two-space indent, so a
// change to that line has to be made there too.
constexpr const char* kDebugHelp =
    "Runs the daemon directly in your terminal with debug mode enabled.\n"
    "Each dictation session prints all received wire messages with timestamps to\n"
    "stdout and saves a session JSON to ~/.config/kelo/debug/.\n"
    "\n"
    "API key resolution order:\n"
    "  1. TALVERN_API_KEY environment variable\n"
    "  2. ~/.config/kelo/api_key (plain text file)";

// The recognition service accepts a maximum delay from 0.7 to 4 seconds; a
// value outside (or nan, inf) would only fail later, at every key press.
const CLI::Validator kDelayRange(
    [](std::string& in) -> std::string {
      // strtod leaves end at the first character it can't use: "1.5s" stops at the "s" and is
      // refused because the whole word must be a number. It sets errno on a range error but
      // doesn't reset it on success, hence the zero beforehand.
      char* end = nullptr;
      errno = 0;
      double v = std::strtod(in.c_str(), &end);
      // The empty word needs its own test, since strtod then leaves end on the terminating zero as
      // it does after a complete number. So does nan: both range comparisons are false for it, and
      // only isfinite catches it.
      if (in.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < 0.7 || v > 4) {
        // CLI11 takes a non-empty string as the reason for refusal and an empty one as acceptance.
        return "must be a number of seconds from 0.7 to 4, not \"" + in + "\"";
      }
      return "";
    },
    "SECONDS");

// The flags every dictating command takes.
struct DaemonFlags {
  std::string url = app::defaultRTURL();
  // The lowest value kDelayRange accepts; keep the two in step.
  double maxDelay = 0.7;
  std::string hotkey;  // "": the settings' choice
};

// The options keep references to the fields of f, which are written during the parse and read when
// the action runs, so f must outlive both. In main they are locals of main itself. The defaults
// shown in the help are taken from f at this point, so it must already hold them.
void addDaemonFlags(CLI::App* cmd, DaemonFlags& f) {
  cmd->add_option("--url", f.url, "Talvern RT WebSocket URL")->capture_default_str();
  cmd->add_option("--max-delay", f.maxDelay, "Max transcript delay in seconds")
      ->capture_default_str()
      ->check(kDelayRange);
  cmd->add_option("--hotkey", f.hotkey,
                  "Push-to-talk key: Right Alt (the default), Right Ctrl, Menu, Right Super, "
                  "Scroll Lock, Pause or F13 to F24; overrides the settings file");
}

// The help of a command, with its usage line naming the whole command.
// (App::help would show the help of a parsed subcommand instead.)
std::string usage(const CLI::App& cmd) {
  // The root has no parent and is shown as plain "kelo"; a command directly below it gets both
  // names, such as "kelo start".
  const CLI::App* parent = cmd.get_parent();
  std::string name = parent ? parent->get_name() + " " + cmd.get_name() : cmd.get_name();
  return cmd.get_formatter()->make_help(&cmd, name, CLI::AppFormatMode::Normal);
}

// Both texts go to standard error, so whoever reads the command's standard output through a pipe
// gets neither. The result is meant to be returned from main as the exit status.
int fail(const CLI::App& at, const std::string& message) {
  std::cerr << "Error: " << message << "\n" << usage(at);
  return 1;
}

// The innermost command the user named.
const CLI::App& lastCommand(const CLI::App& root) {
  // Without arguments get_subcommands gives the commands found by the parse, not those defined. If
  // there were none, the loop doesn't run and the root stands.
  const CLI::App* at = &root;
  for (const auto* sub : root.get_subcommands()) at = sub;
  return *at;
}

int parseFailure(CLI::App& root, const CLI::ParseError& e) {
  // CLI11 also reports --version this way, as a parse error with exit code 0. exit() prints the
  // requested text and returns 0, so neither request ends in fail().
  if (e.get_exit_code() == 0) return root.exit(e);  // --help
  const CLI::App& at = lastCommand(root);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // The parser lists the words in reverse; the user typed them in order.
    auto extra = at.remaining();
    std::string words;
    for (const auto& w : extra) words += (words.empty() ? "" : " ") + w;
    return fail(at, std::string(extra.size() > 1 ? "The following arguments were not expected: "
                                                 : "The following argument was not expected: ") +
                        words);
  }
  // Other errors, such as a value refused by kDelayRange or IsMember, keep the library's wording.
  return fail(at, e.what());
}

int helpCommand(const CLI::App& root, const std::vector<std::string>& topicWords) {
  const CLI::App* topic = &root;
  if (!topicWords.empty()) {
    try {
      // The lookup goes by name, so a command hidden from the listing, such as replay, can still
      // be asked for here. An unknown name throws, which becomes an ordinary failure with the
      // root's usage.
      topic = root.get_subcommand(topicWords.front());
    } catch (const CLI::OptionNotFound&) {
      return fail(root, "unknown help topic " + base::Quote(topicWords.front()));
    }
  }
  std::cout << usage(*topic);
  return 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): only bad_alloc escapes
int main(int argc, char** argv) {
  // A peer gone away (a display, a socket) gives its writer EPIPE, not the
  // whole daemon its end; children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App root{"Push-to-talk dictation via Talvern", "kelo"};
  // Zero is allowed so that a bare "kelo" can print its usage and exit with 0. The limit of one is
  // why a single action variable is enough.
  root.require_subcommand(0, 1);

  // The parse only stores what to run; main calls it after the parse has returned. Errors of the
  // command line and errors of the command thus take separate paths.
  std::function<base::Result<void>()> action;
  // The callback holds a reference to action and its own copy of f. Lambdas passed as f may refer
  // to main's locals, because they run before main returns.
  auto on = [&](CLI::App* cmd, std::function<base::Result<void>()> f) {
    cmd->callback([&action, f = std::move(f)] { action = f; });
  };

  // Only one command runs, so start and run share their flags' values.
  DaemonFlags trayFlags, debugFlags;
  std::string replayPath;
  std::vector<std::string> helpTopic;

  root.set_version_flag("--version", app::VersionText(), "Print the version and exit");

  on(root.add_subcommand("login", "Store your Talvern API key"), app::loginCommand);

  // Refers to trayFlags instead of copying it: at this point the fields hold defaults, and the
  // user's values arrive with the parse.
  auto tray = [&] {
    return app::startCommand(trayFlags.url, trayFlags.maxDelay, trayFlags.hotkey);
  };
  auto* start = root.add_subcommand("start", "Run kelo in the foreground with tray icon");
  addDaemonFlags(start, trayFlags);
  on(start, app::Alone("start", tray));

  auto* run =
      root.add_subcommand("run", "Run kelo with tray icon, as the systemd user service does");
  addDaemonFlags(run, trayFlags);
  on(run, app::Alone("run", tray));

  auto* debug =
      root.add_subcommand("debug", "Run kelo in the foreground with debug logging (no tray)");
  debug->footer(kDebugHelp);
  addDaemonFlags(debug, debugFlags);
  on(debug, app::Alone("debug", [&] {
       return app::debugCommand(debugFlags.url, debugFlags.maxDelay, debugFlags.hotkey);
     }));

  std::string pttAction;
  auto* ptt = root.add_subcommand(
      "ptt", "Press (down), release (up) or tap (toggle) the running daemon's push-to-talk key");
  // The same pttCommand also carries "signin" and "type <id>" for other commands. This check keeps
  // "kelo ptt" to the three key actions.
  ptt->add_option("action", pttAction, "down, up or toggle")
      ->required()
      ->check(CLI::IsMember({"down", "up", "toggle"}));
  on(ptt, [&] { return app::pttCommand(pttAction); });

  auto* setup = root.add_subcommand("setup", "Set up the desktop for kelo");
  // Makes "kelo setup" alone a parse error; it has no action of its own, so it would otherwise end
  // in the root's usage with status 0.
  setup->require_subcommand(1);
  // Stays empty when KEY is not given, and is handed on that way to setupGnomeShortcutCommand.
  std::string shortcutKey;
  bool shortcutRemove = false;
  auto* shortcut = setup->add_subcommand(
      "gnome-shortcut", "Make a key toggle dictation through a GNOME keyboard shortcut");
  shortcut->add_option("KEY", shortcutKey,
                       "Right Alt, Right Ctrl, Menu, Right Super, Scroll Lock, Pause or F13 to "
                       "F24; the settings' push-to-talk key when not given");
  shortcut->add_flag("--remove", shortcutRemove, "Remove kelo's shortcut, keeping all others");
  on(shortcut, [&] { return app::setupGnomeShortcutCommand(shortcutKey, shortcutRemove); });

  on(root.add_subcommand("signin",
                         "Ask the running daemon to sign in to Talvern again in the browser"),
     app::signinCommand);
  bool statusJSON = false, statusFollow = false;
  auto* status = root.add_subcommand("status", "Show what the running daemon is doing");
  status->add_flag("--json", statusJSON, "Print one line of JSON");
  status->add_flag(
      "--follow", statusFollow,
      "Print one line of JSON now and one each time the state changes (for status bars)");
  on(status, [&] { return app::statusCommand(statusJSON, statusFollow); });

  on(root.add_subcommand("install",
                         "Install kelo to ~/.local/bin and register it as a systemd user service"),
     app::installCommand);
  on(root.add_subcommand("uninstall", "Remove the systemd user service and the installed kelo"),
     app::uninstallCommand);

  auto* replay = root.add_subcommand(
      "replay", "Print the text a recorded debug session (~/.config/kelo/debug/*.json) produces");
  // An empty group hides the command from the help listing while it still parses; the CommandTree
  // test checks that it isn't shown.
  replay->group("");
  replay->add_option("FILE", replayPath, "Session file")->required();
  on(replay, [&] { return app::replayCommand(replayPath); });

  // The history commands register through the same helper, so they fill the same action and have
  // their errors reported like the others.
  app::addHistoryCommand(root, on);

  std::string shell;
  auto* completion = root.add_subcommand(
      "completion", "Generate the autocompletion script for the specified shell");
  // The accepted words come from kCompletionShells, so a shell added to that table is accepted
  // here without another change.
  completion->add_option("shell", shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(app::kCompletionShells),
                                                     std::end(app::kCompletionShells))));

  auto* help = root.add_subcommand("help", "Help about any command");
  help->add_option("command", helpTopic, "Command to describe");

  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parseFailure(root, e);
  }

  // help and completion need the root command and are given no action. They must be handled before
  // the empty-action test below, which would print the root's usage in their place.
  if (help->parsed()) return helpCommand(root, helpTopic);
  if (completion->parsed()) {
    std::cout << app::completionScript(root, shell);
    return 0;
  }
  // Reached without an action when the user named no command; that counts as asking for help, so
  // the usage goes to standard output with status 0.
  if (!action) {
    std::cout << usage(root);
    return 0;
  }
  if (auto st = action(); !st) return fail(lastCommand(root), st.error().message());
  return 0;
}
