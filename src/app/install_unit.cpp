#include "app/install_unit.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/utf8.h"

namespace app {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// systemd ignores, with no more than a warning, a setting that is not UTF-8.
bool isUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::utf8::Decode(s);
    if (r == base::utf8::kRuneError && n <= 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

// A word in double quotes: systemd unescapes C escapes inside and expands
// specifiers everywhere; in command lines also $VAR.
std::string quoted(std::string_view s, bool command) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && command) out += '$';
    out += c;
  }
  return out + "\"";
}

// systemd refuses to run a program whose path holds a quote or a backslash,
// or is not in normal form; such a path is handed to env as an argument.
bool plainProgramPath(std::string_view p) {
  if (p.find_first_of("\"'\\") != std::string_view::npos) return false;
  std::filesystem::path path(p);
  return path.is_absolute() && path.lexically_normal() == path && p.back() != '/';
}

// What keeps a value out of a unit, or "" when it can be written.
std::string problem(std::string_view what, std::string_view value, bool path,
                    std::string_view where = "a systemd unit") {
  if (hasControl(value)) {
    return fmt::format("{} holds a line break or control character, which {} cannot hold", what,
                       where);
  }
  if (!isUTF8(value)) {
    return fmt::format("{} is not UTF-8 text, which {} cannot hold", what, where);
  }
  if (path && (value.empty() || value.front() != '/')) {
    return fmt::format("{} is not an absolute path: {}", what, value);
  }
  return "";
}

// Outside quotes only specifiers expand.
std::string escapePercent(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

}  // namespace

std::string dotEnvValue(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return "";
}

base::Result<std::string> RenderEnvironmentFile(
    const std::vector<std::pair<std::string, std::string>>& variables) {
  std::string out;
  for (const auto& [name, value] : variables) {
    if (auto bad = problem(name, value, false, "an environment file"); !bad.empty()) {
      return base::Fail(bad);
    }
    // Double quotes as in a shell, but nothing expands: a backslash keeps
    // the one character of these after it and leaves any other as it is.
    out.append(name).append("=\"");
    for (char c : value) {
      if (c == '"' || c == '\\' || c == '`' || c == '$') out += '\\';
      out += c;
    }
    out.append("\"\n");
  }
  return out;
}

bool IsUnitName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '.' || c == '-';
  });
}

base::Result<std::string> RenderUnit(const ServiceUnit& unit) {
  if (unit.command.empty()) return base::Fail("a unit needs a command");
  std::string bad = problem("the program path", unit.command.front(), true);
  if (bad.empty()) bad = problem("the log path", unit.logPath, true);
  if (bad.empty() && !unit.environmentFile.empty()) {
    bad = problem("the environment file's path", unit.environmentFile, true);
  }
  if (bad.empty()) bad = problem("the description", unit.description, false);
  for (size_t i = 1; i < unit.command.size() && bad.empty(); ++i) {
    bad = problem("a command argument", unit.command[i], false);
  }
  for (size_t i = 0; i < unit.environment.size() && bad.empty(); ++i) {
    bad = problem(unit.environment[i].first, unit.environment[i].second, false);
  }
  if (!bad.empty()) return base::Fail(bad);

  std::string exec;
  if (!plainProgramPath(unit.command.front())) exec = "/usr/bin/env ";
  for (size_t i = 0; i < unit.command.size(); ++i) {
    exec += (i == 0 ? "" : " ") + quoted(unit.command[i], true);
  }

  std::string env;
  for (const auto& [name, value] : unit.environment) {
    std::string assignment = name;
    assignment.append("=").append(value);
    env.append("Environment=").append(quoted(assignment, false)).append("\n");
  }

  // Its values override Environment=; the names never overlap.
  if (!unit.environmentFile.empty()) {
    env.append("EnvironmentFile=").append(escapePercent(unit.environmentFile)).append("\n");
  }

  std::string after = "graphical-session.target", wants;
  for (const auto& w : unit.wants) {
    after += " " + w;
    wants += "Wants=" + w + "\n";
  }

  // append: takes the rest of the line as the path, unquoted.
  std::string log = escapePercent(unit.logPath);
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "PartOf=graphical-session.target\n"
      "{}"
      "After={}\n"
      // A desktop still coming up (no display yet, no tray host) gets half a
      // minute of tries, three seconds apart, before the unit gives up.
      "StartLimitIntervalSec=300\n"
      "StartLimitBurst=10\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=3\n"
      "{}"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=graphical-session.target\n",
      escapePercent(unit.description), wants, after, exec, env, log, log);
}

}  // namespace app
