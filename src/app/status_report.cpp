/*
 * Renders the daemon's facts as a single JSON line and turns such a line back into text for a
 * person. Both directions lay the facts out with the same helper, so the tooltip and the printed
 * report match. The board holds the facts and the last rendered line under one mutex, renders
 * again after each change and publishes only if the line differs.
 */
#include "app/status_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace app {

std::string_view StateWord(tray::Status s) {
  switch (s) {
    case tray::Status::Idle:
      return "idle";
    case tray::Status::Recording:
      return "recording";
    case tray::Status::Transcribing:
      return "transcribing";
    case tray::Status::Polishing:
      return "polishing";
    case tray::Status::Unauthenticated:
      return "signed-out";
    case tray::Status::NeedsReauth:
      return "needs-reauth";
    case tray::Status::NeedsPermissions:
      return "needs-permissions";
    case tray::Status::Error:
      return "error";
  }
  return "unknown";
}

namespace {

std::string orNone(const std::string& s) { return s.empty() ? "none" : s; }

std::string lines(std::string_view headline, const StatusFacts& f) {
  return fmt::format(
      "{}\naccount: {}\ndesktop layer: {}\npush-to-talk key: {}\nlanguage: {}\nmode: {}\nlast "
      "failure: {}\n",
      headline, f.account.empty() ? "not signed in" : f.account, orNone(f.desktop),
      orNone(f.hotkey), orNone(f.language), orNone(f.mode), orNone(f.lastFailure));
}

// A missing key or a non-string value reads as "": a null last_failure comes back empty and is
// printed as "none".
std::string field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string StatusJSON(const StatusFacts& f) {
  const std::string word(StateWord(f.status));
  std::string tooltip = lines(tray::Text(f.status), f);
  // The layout always ends in a newline, so there is one to drop here.
  tooltip.pop_back();
  nlohmann::ordered_json j;
  j["state"] = word;
  j["text"] = std::string(tray::Text(f.status));
  j["alt"] = word;
  j["class"] = word;
  j["tooltip"] = tooltip;
  j["account"] = f.account;
  j["desktop"] = f.desktop;
  j["hotkey"] = f.hotkey;
  j["language"] = f.language;
  j["mode"] = f.mode;
  j["last_failure"] = f.lastFailure.empty() ? nlohmann::json() : nlohmann::json(f.lastFailure);
  // Whatever a name or an error holds, the line stays one line of valid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StatusText(const std::string& json) {
  // With exceptions off, malformed input yields a discarded value, which fails the object check
  // below.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return "kelo is running; its state is unreadable\n";
  const std::string state = field(j, "state");
  if (state.empty() || state == "unknown") return "kelo is running; it has not told its state\n";
  // The status keeps its default: the layout takes its headline from the argument instead.
  StatusFacts f;
  f.account = field(j, "account");
  f.desktop = field(j, "desktop");
  f.hotkey = field(j, "hotkey");
  f.language = field(j, "language");
  f.mode = field(j, "mode");
  f.lastFailure = field(j, "last_failure");
  std::string text = field(j, "text");
  return lines(text.empty() ? state : text, f);
}

StatusBoard::StatusBoard(StatusFacts initial, Publish publish)
    : facts_(std::move(initial)), publish_(std::move(publish)) {
  // The first line is published before the constructor returns.
  std::lock_guard l(mu_);
  shown_ = StatusJSON(facts_);
  if (publish_) publish_(shown_);
}

// The change runs with the mutex held, so it must not call Update on this board: the mutex is not
// recursive.
void StatusBoard::Update(const std::function<void(StatusFacts&)>& change) {
  std::lock_guard l(mu_);
  change(facts_);
  std::string now = StatusJSON(facts_);
  if (now == shown_) return;
  shown_ = now;
  if (publish_) publish_(std::move(now));
}

}  // namespace app
