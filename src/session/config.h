// What the application shell hands the controller for every session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "history/history.h"
#include "hotkey/keys.h"
#include "rt/vocab.h"
#include "session/failure.h"

namespace session {

struct Config {
  // Required: the current real-time key; empty means none is available.
  std::function<std::string()> APIKey;
  // Renews the real-time key after the service refused it, or when none is
  // cached; the new key, or empty. May take a while, but must end on its own.
  // Empty: a refused or missing key fails the session.
  std::function<std::string()> RenewAPIKey;
  std::string RTURL;
  // The language code for the service, read once per session.
  std::function<std::string()> Language;
  // Required: "normal" or "legal", read once per session.
  std::function<std::string()> FormattingMode;
  std::function<void(const std::string&)> SetFormattingMode;
  // Whether the first word continues the text before the caret (a space and
  // a capital only where that text asks for them), read once per session.
  // Empty or false: every dictation starts capitalised, without a space.
  std::function<bool()> ContinueText;
  std::vector<rt::AdditionalVocab> AdditionalVocab;
  double MaxDelay = 0.7;
  // Receives "recording", "transcribing", "polishing", "idle", "error".
  std::function<void(const std::string&)> OnStatus;
  // Told once, before the final "error" status, why a session failed.
  std::function<void(const Failure&)> OnFailure;
  // Print instead of typing, and record a session file.
  bool Debug = false;
  // Polish is configured when this is present and returns a non-empty key.
  std::function<std::string()> PolishAPIKey;
  std::function<std::string()> PolishModel;
  std::function<bool()> PolishStreaming;
  // Where each dictation is kept; none: nothing is kept.
  std::shared_ptr<history::Recorder> History;
  // The push-to-talk key, from the settings or the command line.
  hotkey::Key Hotkey = hotkey::DefaultKey();
  // Keys chosen while running, or none: the controller switches to the last
  // one once the key is up and no dictation runs, and tells OnHotkeySwitch.
  std::shared_ptr<base::Channel<hotkey::Key>> HotkeyChoices;
  std::function<void(const hotkey::Key&)> OnHotkeySwitch;
};

}  // namespace session
