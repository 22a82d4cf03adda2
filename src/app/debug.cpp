// `kelo debug`: dictation from a terminal with a fixed key; the text is
// printed instead of typed and every session is recorded.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/commands.h"
#include "app/keys.h"
#include "base/log.h"
#include "config/config.h"
#include "hotkey/keys.h"
#include "rt/vocab.h"
#include "session/controller.h"

namespace app {

namespace {

bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

base::Result<std::string> loadDebugAPIKey() {
  if (const char* env = std::getenv("TALVERN_API_KEY"); env && *env) return std::string(env);
  const char* home = std::getenv("HOME");
  std::string path = std::string(home ? home : "") + "/.config/kelo/api_key";
  std::string content;
  if (!readFile(path, content)) {
    return base::Fail("no API key found — set TALVERN_API_KEY or write key to " + path);
  }
  std::string key = trimSpace(content);
  if (key.empty()) return base::Fail("api_key file is empty: " + path);
  return key;
}

base::Status debugCommand(const std::string& url, double maxDelay, const std::string& hotkeyName) {
  std::optional<hotkey::Key> chosen;
  if (!hotkeyName.empty()) {
    auto k = hotkey::FindKey(hotkeyName);
    if (!k) return base::Fail(k.error());
    chosen = *k;
  }
  auto key = loadDebugAPIKey();
  if (!key) return base::Fail(key.error());
  auto loaded = config::Load();
  if (!loaded) return base::Fail(base::Wrap("load config", loaded.error()));
  std::shared_ptr<config::Config> settings = std::move(*loaded);

  const hotkey::Key pushToTalk = chosen.value_or(settings->GetHotkey());

  base::SetLogDiscard(true);
  std::printf("kelo debug — hold %s to speak, Ctrl-C to quit\n",
              std::string(pushToTalk.Name).c_str());
  std::printf("mode: %s  language: %s\n\n", settings->GetFormattingMode().c_str(),
              settings->GetLanguage().c_str());
  std::fflush(stdout);

  session::Config cfg;
  cfg.APIKey = [k = *key] { return k; };
  cfg.RTURL = url;
  cfg.Language = settings->GetLanguage();
  cfg.FormattingMode = [settings] { return settings->GetFormattingMode(); };
  cfg.AdditionalVocab = rt::KeloVocab();
  cfg.MaxDelay = maxDelay;
  cfg.Debug = true;
  cfg.Hotkey = pushToTalk;
  return session::Run(cfg);
}

}  // namespace app
