// `kelo login`: reads an API key from standard input and stores it in the
// credential store.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "app/commands.h"
#include "app/keys.h"
#include "config/app_id.h"
#include "keychain/store.h"

namespace app {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

base::Status loginWith(std::istream& in, std::ostream& out, keychain::Store& store) {
  out << "Talvern API key: " << std::flush;
  std::string line;
  std::getline(in, line);
  // Input that ends before a newline is a failed read, like any other.
  if (in.eof()) return base::Fail("EOF");
  if (in.fail()) return base::Fail(std::strerror(errno ? errno : EIO));
  std::string key = trimSpace(line);
  if (key.empty()) return base::Fail("API key cannot be empty");
  if (auto st = store.Save(keychain::kAPIKey, key); !st) {
    return base::Fail(base::Wrap("save", st.error()));
  }
  out << "API key saved.\n" << std::flush;
  return base::Ok();
}

base::Status loginCommand() {
  auto store = keychain::NewSystemStore(config::AppID());
  return loginWith(std::cin, std::cout, *store);
}

}  // namespace app
