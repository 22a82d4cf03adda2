// `kelo debug`: dictation from a terminal with a fixed key; the text is
// printed instead of typed and every session is recorded.
#include "session/debug.h"

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "app/history_open.h"
#include "app/keys.h"
#include "base/file.h"
#include "base/log.h"
#include "base/secret.h"
#include "config/config.h"
#include "hotkey/hotkey.h"
#include "hotkey/keys.h"
#include "inject/backend.h"
#include "rt/vocab.h"
#include "session/controller.h"

namespace app {

namespace {

// A key file is a line of text; anything bigger is not one.
constexpr size_t kMaxKeyFileBytes = size_t{64} << 10;

}  // namespace

base::Result<std::string> loadDebugAPIKey() {
  if (const char* env = std::getenv("TALVERN_API_KEY"); env && *env) {
    if (!base::IsSafeSecret(env)) return base::Fail("TALVERN_API_KEY contains a control character");
    return std::string(env);
  }
  auto dir = base::SettingsDir();
  if (!dir) return base::Fail(base::Wrap("no API key found — set TALVERN_API_KEY", dir.error()));
  std::string path = (*dir / "api_key").string();
  auto content = base::ReadFile(path, kMaxKeyFileBytes);
  if (!content) {
    return base::Fail("no API key found — set TALVERN_API_KEY or write key to " + path);
  }
  std::string key = trimSpace(*content);
  if (key.empty()) return base::Fail("api_key file is empty: " + path);
  if (!base::IsSafeSecret(key)) {
    return base::Fail("api_key file contains a control character: " + path);
  }
  return key;
}

base::Result<void> debugCommand(const std::string& url, double maxDelay,
                                const std::string& hotkeyName) {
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
  const auto& layer = inject::ChosenLayer();
  if (!layer) return base::Fail(layer.error());

  // Ctrl-C and SIGTERM still end debug mode with the signal's own status, but
  // first the session being recorded and the words not yet in the history are
  // written. Before the history's writer thread starts, which must inherit
  // the mask.
  hotkey::StopOnSignal([] {
    session::FinishDebugRecordings(std::chrono::seconds(3));
    FlushOpenHistory(std::chrono::seconds(2));
  });
  // Opened while the log still shows why it could not be.
  std::shared_ptr<history::Recorder> history = OpenHistory(*settings);
  base::SetLogDiscard(true);
  std::printf("kelo debug — hold %s to speak, Ctrl-C to quit\n",
              std::string(pushToTalk.Name).c_str());
  std::printf("mode: %s  language: %s\n", settings->GetFormattingMode().c_str(),
              settings->GetLanguage().c_str());
  std::printf("desktop layer: %s\n\n", std::string(inject::LayerName(*layer)).c_str());
  std::fflush(stdout);

  session::Config cfg;
  cfg.APIKey = [k = *key] { return k; };
  cfg.RTURL = url;
  cfg.Language = [settings] { return settings->GetLanguage(); };
  cfg.FormattingMode = [settings] { return settings->GetFormattingMode(); };
  cfg.AdditionalVocab = rt::KeloVocab();
  cfg.MaxDelay = maxDelay;
  cfg.Debug = true;
  cfg.Hotkey = pushToTalk;
  cfg.History = std::move(history);
  return session::Run(cfg);
}

}  // namespace app
