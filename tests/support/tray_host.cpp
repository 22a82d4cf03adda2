/*
 * Talks in lines with a Python child whose stdout mixes JSON answers with JSON events. Start()
 * consumes the "ready" event; after that Props(), Layout() and Click() go through command(), which
 * passes over events until an answer comes. A registration may be read by command() or by
 * WaitRegistered(), so both store it in registered_.
 */
#include "support/tray_host.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr auto kAnswerTimeout = 15s;

std::string unescapeLabel(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Skips the first of a doubled underscore so that the second is copied: "a__b" gives "a_b",
    // while a lone "_" stays.
    if (s[i] == '_' && i + 1 < s.size() && s[i + 1] == '_') ++i;
    out += s[i];
  }
  return out;
}

// Absent keys take the defaults given here, so an object with only an id becomes a visible,
// enabled standard item without a check mark.
TrayHost::Item parseItem(const nlohmann::json& j) {
  TrayHost::Item it;
  it.id = j.value("id", 0);
  it.label = j.value("label", "");
  it.visible = j.value("visible", true);
  it.enabled = j.value("enabled", true);
  it.type = j.value("type", "standard");
  it.toggleState = j.value("toggle-state", -1);
  for (const auto& c : j.value("children", nlohmann::json::array())) {
    it.children.push_back(parseItem(c));
  }
  return it;
}

}  // namespace

const char* TrayHostScript() { return KELO_TRAY_HOST_SCRIPT; }

std::string TrayHost::Item::Text() const { return unescapeLabel(label); }

// The result points into this tree and lasts no longer than it does. An item is tested before its
// children, so a matching submenu wins over its own entries.
const TrayHost::Item* TrayHost::Item::Find(std::string_view prefix) const {
  if (Text().starts_with(prefix) && type != "separator") return this;
  for (const Item& c : children) {
    if (const Item* f = c.Find(prefix)) return f;
  }
  return nullptr;
}

base::Result<std::unique_ptr<TrayHost>> TrayHost::Start(const std::string& bus) {
  ChildProcess::Options opts;
  opts.stdinPipe = true;
  if (!bus.empty()) opts.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
  // The system's Python: python3-gi belongs to it, not to one on PATH.
  auto p = ChildProcess::Spawn({"/usr/bin/python3", TrayHostScript()}, opts);
  if (!p) return base::Fail(p.error());
  std::unique_ptr<TrayHost> host(new TrayHost);
  host->process_ = std::move(*p);
  auto line = host->process_->ReadLine(kAnswerTimeout);
  if (!line) return base::Fail(base::Errorf("tray host: no answer"));
  // The false makes malformed JSON a discarded value instead of an exception, so the error can
  // quote the raw line.
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded() || j.value("event", "") != "ready") {
    return base::Fail(base::Errorf("tray host: {}", *line));
  }
  return host;
}

std::optional<std::pair<std::string, std::string>> TrayHost::WaitRegistered(
    std::chrono::milliseconds timeout) {
  // command() may already have taken the event off the pipe, and waiting for it again would then
  // be in vain.
  if (registered_) return registered_;
  auto line = process_->WaitLine(R"({"event": "registered")", timeout);
  if (!line) return std::nullopt;
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  registered_ = {j.value("bus", ""), j.value("path", "")};
  return registered_;
}

base::Result<nlohmann::json> TrayHost::command(const std::string& line) {
  if (!process_->Write(line + "\n")) return base::Fail(base::Errorf("tray host: gone"));
  // Answers are the lines that are not events.
  for (;;) {
    // The 15 s count per line, so each event read starts the wait afresh.
    auto answer = process_->ReadLine(kAnswerTimeout);
    if (!answer) return base::Fail(base::Errorf("tray host: no answer to {}", line));
    auto j = nlohmann::json::parse(*answer, nullptr, false);
    if (j.is_discarded()) return base::Fail(base::Errorf("tray host: {}", *answer));
    if (j.contains("event")) {
      if (j["event"] == "registered" && !registered_) {
        registered_ = {j.value("bus", ""), j.value("path", "")};
      }
      continue;
    }
    if (j.contains("error")) return base::Fail(base::Errorf("tray host: {}", j["error"].dump()));
    return j;
  }
}

base::Result<nlohmann::json> TrayHost::Props() { return command("props"); }

base::Result<TrayHost::Item> TrayHost::Layout() {
  auto j = command("layout");
  if (!j) return base::Fail(j.error());
  return parseItem(*j);
}

// Only success or failure is passed on; the content of the answer is dropped.
base::Result<void> TrayHost::Click(int id) {
  auto j = command("click " + std::to_string(id));
  if (!j) return base::Fail(j.error());
  return {};
}

}  // namespace testsupport
