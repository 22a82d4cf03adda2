// What `kelo install` writes: systemd user units and the environment file
// beside them, with every value escaped for their syntax, and the one value it
// takes from a `.env` file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace app {

// The value of key in a dotenv file: the first line "key = value" (white space
// around both trimmed, "#" lines skipped). Quotes stay part of the value and
// "export key=..." does not match. "" when the file cannot be read or has no
// such line.
std::string dotEnvValue(const std::filesystem::path& file, std::string_view key);

// A service of the user's graphical session: started with it, stopped with it,
// restarted after a failure exit (not after status 0).
struct ServiceUnit {
  std::string description;
  std::vector<std::string> command;  // absolute program path, then its arguments
  std::vector<std::pair<std::string, std::string>> environment;
  std::string environmentFile;     // absolute; "" for none
  std::string logPath;             // standard output and error are appended here
  std::vector<std::string> wants;  // units started with this one, and before it
};

// The unit file's text. Fails, naming the value, when one cannot be written
// in the unit syntax (a line break or other control character, text that is
// not UTF-8, a relative path).
base::Result<std::string> RenderUnit(const ServiceUnit& unit);

// An environment file (systemd.exec's EnvironmentFile=) setting each
// variable. Fails, naming the variable and never its value, when a value
// cannot be written (a control character, text that is not UTF-8).
base::Result<std::string> RenderEnvironmentFile(
    const std::vector<std::pair<std::string, std::string>>& variables);

// True when name can be a unit's name before ".service".
bool IsUnitName(std::string_view name);

}  // namespace app
