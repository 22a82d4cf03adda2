/*
 * Lists, copies, retypes and clears stored dictations from the command line. addHistoryCommand
 * binds the options to one shared Flags object, which CLI11 fills while parsing and the actions
 * read when they run. The actions open the store themselves, except that typing a given ID goes
 * straight to the daemon. Errors are returned as results for the caller to report, and nothing is
 * printed until the store has answered.
 */
#include "app/history_command.h"

#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/clipboard.h"
#include "app/commands.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/history.h"

namespace app {
namespace {

struct Flags {
  int64_t count = 20;
  std::string search;
  bool json = false;
  int64_t copyID = 0;  // 0: the newest
  int64_t typeID = 0;  // 0: the newest
  bool polished = false;
};

base::Result<std::unique_ptr<history::Store>> openStore() {
  auto path = history::DefaultPath();
  if (!path) return base::Fail(path.error());
  return history::Store::Open(*path);
}

std::string localTime(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// RFC 3339 with the local offset: 2024-05-01T14:03:22.120+02:00.
std::string timestamp(std::chrono::system_clock::time_point t) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::string zone = localTime(t, "%z");  // +0200
  // The colon goes in after the sign and the two hour digits, so +0200 becomes +02:00; a zone of
  // any other length is left as it is.
  if (zone.size() == 5) zone.insert(3, ":");
  return fmt::format("{}.{:03}{}", localTime(t, "%Y-%m-%dT%H:%M:%S"), ms < 0 ? ms + 1000 : ms,
                     zone);
}

// One line of at most width characters, safe for a terminal: line breaks
// and tabs become spaces, other controls are shown escaped.
std::string oneLine(std::string_view s, size_t width) {
  std::string flat;
  for (char c : s) flat += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  // Measured after escaping, since an escape takes more characters than the control it stands for.
  // Counting code points also means that a cut never splits a UTF-8 sequence.
  std::u32string runes = base::utf8::ToRunes(base::text::ForTerminal(flat));
  if (runes.size() > width) {
    // One place is kept for the ellipsis: at width 16, org.gnome.TextEditor becomes its first 15
    // characters and the mark. The width must be at least 1, or the subtraction wraps.
    runes.resize(width - 1);
    runes += U'…';
  }
  return base::utf8::FromRunes(runes);
}

// Counts code points and not bytes: the ellipsis is three bytes in UTF-8 but one character on
// screen, so a byte count would pad a shortened cell too little. A longer string comes back whole.
std::string padded(std::string s, size_t width) {
  size_t n = base::utf8::RuneCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// ordered_json keeps the keys in the order they are set here, where plain json would sort them.
nlohmann::ordered_json toJSON(const history::Dictation& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["started"] = timestamp(d.started);
  j["app"] = d.app;
  j["language"] = d.language;
  j["mode"] = d.mode;
  j["text"] = d.text;
  // A dictation that was not polished gets null here, so the key is present in every object.
  j["polish_before"] = d.polishBefore ? nlohmann::ordered_json(*d.polishBefore) : nullptr;
  j["polish_after"] = d.polishAfter ? nlohmann::ordered_json(*d.polishAfter) : nullptr;
  j["outcome"] = std::string(history::OutcomeWord(d.outcome));
  j["cause"] = d.cause;
  return j;
}

base::Result<void> list(const Flags& f) {
  auto store = openStore();
  if (!store) return base::Fail(store.error());
  auto rows = (*store)->List(f.count, f.search);
  if (!rows) return base::Fail(rows.error());
  // Comes before the check for no rows, so that an empty result is still JSON, [], and not a
  // sentence.
  if (f.json) {
    auto all = nlohmann::ordered_json::array();
    for (const auto& d : *rows) all.push_back(toJSON(d));
    // Text from outside may hold bytes that are not UTF-8; they are replaced
    // rather than ending the listing.
    std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return base::Ok();
  }
  if (rows->empty()) {
    std::cout << (f.search.empty() ? "No dictations in the history.\n"
                                   : "No dictation in the history contains that text.\n");
    return base::Ok();
  }
  std::string out =
      fmt::format("{:>6}  {:<16}  {:<16}  {:<18}  {}\n", "ID", "TIME", "APP", "OUTCOME", "TEXT");
  for (const auto& d : *rows) {
    // APP and OUTCOME are padded by hand to the header's 16 and 18 columns; the time format itself
    // gives 16 characters, as in 2024-05-01 14:04.
    out +=
        fmt::format("{:>6}  {}  {}  {}  {}\n", d.id, localTime(d.started, "%Y-%m-%d %H:%M"),
                    padded(oneLine(d.app, 16), 16),
                    padded(std::string(history::OutcomeWord(d.outcome)), 18), oneLine(d.text, 60));
  }
  std::cout << out;
  return base::Ok();
}

base::Result<void> copy(const Flags& f) {
  auto store = openStore();
  if (!store) return base::Fail(store.error());
  std::optional<history::Dictation> d;
  if (f.copyID == 0) {
    auto rows = (*store)->List(1);
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) return base::Fail("the history is empty");
    d = std::move(rows->front());
  } else {
    auto got = (*store)->Get(f.copyID);
    if (!got) return base::Fail(got.error());
    // The outer result says whether the lookup worked, the inner optional whether the ID exists.
    if (!*got) return base::Fail(fmt::format("no dictation {} in the history", f.copyID));
    d = std::move(**got);
  }
  // Points into d, which lives until the function returns, so the text is not copied again.
  const std::string* text = &d->text;
  if (f.polished) {
    // There is no fallback to the dictated text: asking for a polished one that does not exist is
    // an error.
    if (!d->polishAfter) return base::Fail(fmt::format("dictation {} was not polished", d->id));
    text = &*d->polishAfter;
  }
  if (auto st = CopyToClipboard(*text); !st) return st;
  std::cout << "Copied dictation " << d->id << " to the clipboard.\n";
  return base::Ok();
}

// Turns "the newest" into a real ID before asking the daemon. The store opened for that is closed
// at the end of the block, ahead of the request.
base::Result<void> type(const Flags& f) {
  int64_t id = f.typeID;
  if (id == 0) {
    auto store = openStore();
    if (!store) return base::Fail(store.error());
    auto rows = (*store)->List(1);
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) return base::Fail("the history is empty");
    id = rows->front().id;
  }
  return historyTypeCommand(id);
}

base::Result<void> clear() {
  auto store = openStore();
  if (!store) return base::Fail(store.error());
  if (auto st = (*store)->Clear(); !st) return st;
  std::cout << "History cleared.\n";
  return base::Ok();
}

}  // namespace

void addHistoryCommand(CLI::App& root, const std::function<void(CLI::App*, Action)>& on) {
  // Parsing happens after this function has returned, while the options still refer to these
  // fields; the copies of the pointer captured by the actions keep them alive.
  auto flags = std::make_shared<Flags>();
  auto* cmd = root.add_subcommand(
      "history",
      "List recent dictations, newest first (also: history copy, history type, history clear)");
  cmd->require_subcommand(0, 1);
  cmd->add_option("-n", flags->count, "How many to list")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1'000'000}));
  cmd->add_option("--search", flags->search, "Only dictations that contain this text");
  cmd->add_flag("--json", flags->json, "Every field of each dictation, as JSON");

  auto* copyCmd =
      cmd->add_subcommand("copy", "Put a dictation on the clipboard (the newest without an ID)");
  // The range starts at 1, which leaves 0 free to mean that no ID was given.
  copyCmd->add_option("ID", flags->copyID, "The dictation's ID, as listed")
      ->check(CLI::Range(int64_t{1}, std::numeric_limits<int64_t>::max()));
  copyCmd->add_flag("--polished", flags->polished, "The polished text instead of the dictated");
  auto* typeCmd = cmd->add_subcommand(
      "type",
      "Have the running kelo type a dictation into the focused window (the newest without an ID)");
  typeCmd->add_option("ID", flags->typeID, "The dictation's ID, as listed")
      ->check(CLI::Range(int64_t{1}, std::numeric_limits<int64_t>::max()));
  auto* clearCmd = cmd->add_subcommand("clear", "Remove every dictation from the history");

  on(copyCmd, [flags] { return copy(*flags); });
  on(typeCmd, [flags] { return type(*flags); });
  on(clearCmd, [] { return clear(); });
  // CLI11 runs the parent's callback after the subcommand's: it must not
  // replace the subcommand's action.
  on(cmd, [flags, copyCmd, typeCmd, clearCmd]() -> base::Result<void> {
    // A new subcommand needs a line here as well as its own action above, or giving it would end
    // in the list.
    if (copyCmd->parsed()) return copy(*flags);
    if (typeCmd->parsed()) return type(*flags);
    if (clearCmd->parsed()) return clear();
    return list(*flags);
  });
}

}  // namespace app
