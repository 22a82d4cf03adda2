// The user's settings: ~/.config/kelo/config.json, read once at start-up into
// one shared Config record. The menu changes language and formatting mode and
// writes the file back; sessions read the values through the getters at the
// moment they need them, so bind the getters to the shared record rather than
// copying values out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hotkey/keys.h"

namespace config {

// The settings folder (base::SettingsDir): ~/.config/kelo unless
// XDG_CONFIG_HOME names another.
base::Result<std::filesystem::path> Dir();

class Config {
 public:
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Language as stored; an empty value stays empty.
  std::string GetLanguage() const;
  // FormattingMode, or "normal" when it is empty.
  std::string GetFormattingMode() const;
  // PolishAPIKey when non-empty, else OPENAI_API_KEY at the time of the call.
  // The result is a secret: never log it.
  std::string GetPolishAPIKey() const;
  std::string GetPolishModel() const;
  bool GetPolishStreaming() const;
  // The push-to-talk key: the file's `hotkey` (checked when loading), Right
  // Alt when the file names none.
  hotkey::Key GetHotkey() const;
  // The history of dictations: kept unless the file says "history": false,
  // for historyDays days (30) and at most historyMax dictations (5000).
  bool GetHistory() const;
  // The on-screen indicator: "auto" (when the desktop shows no status menu),
  // "always" or "never"; checked when loading.
  std::string GetIndicator() const;
  int64_t GetHistoryDays() const;
  int64_t GetHistoryMax() const;
  // Whether a dictation continues the text before the caret (a space and a
  // capital only where that text asks for them): the file's `continueText`,
  // off when it names none. Read at the start of each dictation.
  bool GetContinueText() const;

  // Store the value as given, then save the file. On a failed save the value
  // stays changed in memory and the save's error is returned.
  base::Result<void> SetLanguage(std::string code);
  base::Result<void> SetFormattingMode(std::string mode);
  // The push-to-talk key, written back by its name.
  base::Result<void> SetHotkey(const hotkey::Key& key);
  base::Result<void> SetContinueText(bool on);

  // onChange runs after each Set above, saved or not: on the setter's thread,
  // outside this record's locks, for those that follow a choice at once.
  void Watch(std::function<void()> onChange);

  // The file this record was loaded from and saves to.
  const std::filesystem::path& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Config>> LoadFile(std::filesystem::path file);
  friend base::Result<std::unique_ptr<Config>> Parse(std::filesystem::path file,
                                                     std::string_view text);
  explicit Config(std::filesystem::path path) : path_(std::move(path)) {}

  std::string serialise() const;  // caller holds mu_ (shared)
  base::Result<void> save() const;

  const std::filesystem::path path_;

  mutable std::shared_mutex mu_;
  std::string language_ = "en";             // guarded by mu_
  std::string formatting_mode_ = "normal";  // guarded by mu_
  std::string polish_api_key_;              // guarded by mu_
  std::string polish_model_;                // guarded by mu_
  bool polish_streaming_ = false;           // guarded by mu_
  std::string hotkey_;                      // guarded by mu_; written back only when set
  std::string indicator_;                   // guarded by mu_; written back only when set
  std::optional<bool> history_;             // guarded by mu_; written back only when set
  std::optional<int64_t> history_days_;     // guarded by mu_; written back only when set
  std::optional<int64_t> history_max_;      // guarded by mu_; written back only when set
  std::optional<bool> continue_text_;       // guarded by mu_; written back only when set

  // Held for the whole of a save so that two saves never interleave; taken
  // before mu_, never while holding it.
  mutable std::mutex save_mu_;

  base::Result<void> changed(base::Result<void> saved);
  std::mutex watch_mu_;
  std::vector<std::function<void()>> watchers_;  // guarded by watch_mu_
};

// Reads ~/.config/kelo/config.json. A missing file gives the defaults and
// writes nothing; an unreadable or invalid file is an error naming the file.
base::Result<std::unique_ptr<Config>> Load();

// Load for a given file path (the record saves back to it).
base::Result<std::unique_ptr<Config>> LoadFile(std::filesystem::path file);

// The settings in text, as read from file (which the record saves back to);
// an invalid text is an error naming the file.
base::Result<std::unique_ptr<Config>> Parse(std::filesystem::path file, std::string_view text);

}  // namespace config
