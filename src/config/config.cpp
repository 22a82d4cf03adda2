#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/utf8.h"

namespace config {
namespace {

namespace fs = std::filesystem;

std::string errnoText(int err) { return std::generic_category().message(err); }

base::Error pathError(std::string_view op, const fs::path& p, int err) {
  return base::Errorf("{} {}: {}", op, p.string(), errnoText(err));
}

// The settings as they appear in the file, in the order they are written.
struct Values {
  std::string language = "en";
  std::string formatting_mode = "normal";
  std::string polish_api_key;
  std::string polish_model;
  bool polish_streaming = false;
  std::string hotkey;
  std::string indicator;
  // The history's settings; written back only when the file has them.
  std::optional<bool> history;
  std::optional<int64_t> history_days;
  std::optional<int64_t> history_max;
  // Whether dictation continues the text before the caret; written back only
  // when the file or the menu has set it.
  std::optional<bool> continue_text;
};

// A bound that no one means to pass, far below what overflows a time in
// milliseconds.
constexpr int64_t kMaxHistorySetting = 1'000'000'000;

enum class JType { Null, Bool, Number, String, Array, Object };

const char* typeName(JType t) {
  switch (t) {
    case JType::Null:
      return "null";
    case JType::Bool:
      return "boolean";
    case JType::Number:
      return "number";
    case JType::String:
      return "string";
    case JType::Array:
      return "array";
    case JType::Object:
      return "object";
  }
  return "value";
}

// Reads the top-level object in document order, so that of two keys naming
// the same field the later one wins, as it would when decoding key by key.
class Reader {
 public:
  explicit Reader(Values& v)
      : fields_{{"language", &v.language},
                {"formatting_mode", &v.formatting_mode},
                {"polish_api_key", &v.polish_api_key},
                {"polish_model", &v.polish_model},
                {"polish_streaming", nullptr, &v.polish_streaming},
                {"hotkey", &v.hotkey},
                {"indicator", &v.indicator},
                {"history", nullptr, nullptr, &v.history},
                {"historyDays", nullptr, nullptr, nullptr, &v.history_days},
                {"historyMax", nullptr, nullptr, nullptr, &v.history_max},
                {"continueText", nullptr, nullptr, &v.continue_text}} {}

  bool null() {
    begin(JType::Null);
    return true;
  }
  bool boolean(bool b) {
    if (Field* f = begin(JType::Bool)) {
      if (f->b != nullptr) *f->b = b;
      if (f->ob != nullptr) *f->ob = b;
    }
    return true;
  }
  bool number_integer(nlohmann::json::number_integer_t n) {
    if (Field* f = begin(JType::Number)) count(*f, n >= 1 && n <= kMaxHistorySetting, n);
    return true;
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t n) {
    if (Field* f = begin(JType::Number)) {
      count(*f, n >= 1 && n <= static_cast<uint64_t>(kMaxHistorySetting), static_cast<int64_t>(n));
    }
    return true;
  }
  bool number_float(nlohmann::json::number_float_t, const std::string&) {
    if (Field* f = begin(JType::Number)) count(*f, false, 0);
    return true;
  }
  bool string(std::string& s) {
    if (Field* f = begin(JType::String)) *f->s = s;
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return true; }  // not produced by text JSON
  bool start_object(std::size_t) {
    begin(JType::Object);
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    begin(JType::Array);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 1) {
      pending_ = find(k);
      pending_key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    syntax_error_ = cleanMessage(ex.what());
    return false;
  }

  // A syntax error wins over a type error: the document is judged whole first.
  std::optional<std::string> error() const {
    if (syntax_error_) return syntax_error_;
    return type_error_;
  }

 private:
  struct Field {
    const char* name;
    std::string* s = nullptr;
    bool* b = nullptr;
    std::optional<bool>* ob = nullptr;
    std::optional<int64_t>* n = nullptr;

    bool takes(JType t) const {
      return (s != nullptr && t == JType::String) ||
             ((b != nullptr || ob != nullptr) && t == JType::Bool) ||
             (n != nullptr && t == JType::Number);
    }
    const char* typeWanted() const {
      if (s != nullptr) return "string";
      if (n != nullptr) return "number";
      return "boolean";
    }
  };

  // A count of days or dictations: a whole number from 1.
  void count(Field& f, bool ok, int64_t v) {
    if (ok) {
      *f.n = v;
      return;
    }
    typeError(fmt::format("{} must be a whole number from 1 to {}", base::Quote(pending_key_),
                          kMaxHistorySetting));
  }

  Field* find(const std::string& k) {
    for (Field& f : fields_)
      if (k == f.name) return &f;
    for (Field& f : fields_)
      if (base::utf8::EqualFold(k, f.name)) return &f;
    return nullptr;
  }

  // Called at the start of every value; returns the field it sets, if any.
  Field* begin(JType t) {
    if (depth_ == 0) {
      if (t != JType::Object && t != JType::Null)
        typeError(fmt::format("expected a JSON object, found {}", typeName(t)));
      return nullptr;
    }
    if (depth_ != 1 || pending_ == nullptr) return nullptr;
    Field* f = std::exchange(pending_, nullptr);
    if (t == JType::Null) return nullptr;  // null leaves the field as it was
    if (f->takes(t)) return f;
    typeError(fmt::format("{} must be a {}, found {}", base::Quote(pending_key_), f->typeWanted(),
                          typeName(t)));
    return nullptr;
  }

  void typeError(std::string msg) {
    if (!type_error_) type_error_ = std::move(msg);
  }

  // The parser's message without its "[json.exception...] " tag and without
  // the text of the token it stopped at, which may be part of the API key.
  static std::string cleanMessage(std::string_view m) {
    if (!m.empty() && m.front() == '[') {
      auto close = m.find("] ");
      if (close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    auto last = m.find("; last read: ");
    if (last != std::string_view::npos) m = m.substr(0, last);
    return std::string(m);
  }

  Field fields_[11];
  int depth_ = 0;
  Field* pending_ = nullptr;
  std::string pending_key_;
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

// Far beyond any settings file; a bound on what a stray file can cost.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

// The whole file, or nullopt when it does not exist.
base::Result<std::optional<std::string>> readFile(const fs::path& p) {
  auto data = base::ReadFile(p, kMaxFileBytes);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<std::string>{};
    return base::Fail(data.error());
  }
  return std::optional<std::string>{std::move(*data)};
}

// Replaces the file's content with text atomically. A new file gets mode
// 0600; an existing one keeps its mode. A symbolic link is written through,
// so it stays a link.
base::Result<void> replaceFile(const fs::path& file, std::string_view text) {
  fs::path target = file;
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    fs::path resolved = fs::canonical(file, ec);
    if (!ec) target = resolved;
  }

  mode_t mode = 0600;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return base::Fail(pathError("write", file, errno));
  }
  return base::WriteFileAtomic(target, text, mode);
}

}  // namespace

base::Result<fs::path> Dir() { return base::SettingsDir(); }

namespace {
base::Result<fs::path> configPath() {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  return *dir / "config.json";
}
}  // namespace

base::Result<std::unique_ptr<Config>> Load() {
  auto p = configPath();
  if (!p) return base::Fail(p.error());
  return LoadFile(*p);
}

base::Result<std::unique_ptr<Config>> LoadFile(fs::path file) {
  auto content = readFile(file);
  if (!content) return base::Fail(content.error());
  if (*content) return Parse(std::move(file), **content);
  return std::unique_ptr<Config>(new Config(std::move(file)));
}

base::Result<std::unique_ptr<Config>> Parse(fs::path file, std::string_view text) {
  Values v;
  Reader r(v);
  nlohmann::json::sax_parse(text, &r);
  if (auto err = r.error()) return base::Fail(base::Errorf("{}: {}", file.string(), *err));
  // A key the program does not know would leave the user with no way to speak.
  if (!v.hotkey.empty()) {
    if (auto k = hotkey::FindKey(v.hotkey); !k) {
      return base::Fail(base::Errorf("{}: {}", file.string(), k.error().message()));
    }
  }

  if (!v.indicator.empty() && v.indicator != "auto" && v.indicator != "always" &&
      v.indicator != "never") {
    return base::Fail(
        base::Errorf("{}: indicator must be \"auto\", \"always\" or \"never\", not {}",
                     file.string(), base::Quote(v.indicator)));
  }

  std::unique_ptr<Config> c(new Config(std::move(file)));
  c->indicator_ = std::move(v.indicator);
  c->language_ = std::move(v.language);
  c->formatting_mode_ = std::move(v.formatting_mode);
  c->polish_api_key_ = std::move(v.polish_api_key);
  c->polish_model_ = std::move(v.polish_model);
  c->polish_streaming_ = v.polish_streaming;
  c->hotkey_ = std::move(v.hotkey);
  c->history_ = v.history;
  c->history_days_ = v.history_days;
  c->history_max_ = v.history_max;
  c->continue_text_ = v.continue_text;
  return c;
}

std::string Config::GetLanguage() const {
  std::shared_lock l(mu_);
  return language_;
}

std::string Config::GetFormattingMode() const {
  std::shared_lock l(mu_);
  return formatting_mode_.empty() ? "normal" : formatting_mode_;
}

std::string Config::GetPolishAPIKey() const {
  {
    std::shared_lock l(mu_);
    if (!polish_api_key_.empty()) return polish_api_key_;
  }
  const char* env = std::getenv("OPENAI_API_KEY");
  return env != nullptr ? env : "";
}

std::string Config::GetPolishModel() const {
  std::shared_lock l(mu_);
  return polish_model_;
}

bool Config::GetPolishStreaming() const {
  std::shared_lock l(mu_);
  return polish_streaming_;
}

hotkey::Key Config::GetHotkey() const {
  std::shared_lock l(mu_);
  if (hotkey_.empty()) return hotkey::DefaultKey();
  return hotkey::FindKey(hotkey_).value_or(hotkey::DefaultKey());
}

bool Config::GetHistory() const {
  std::shared_lock l(mu_);
  return history_.value_or(true);
}

int64_t Config::GetHistoryDays() const {
  std::shared_lock l(mu_);
  return history_days_.value_or(30);
}

int64_t Config::GetHistoryMax() const {
  std::shared_lock l(mu_);
  return history_max_.value_or(5000);
}

std::string Config::GetIndicator() const {
  std::shared_lock l(mu_);
  return indicator_.empty() ? "auto" : indicator_;
}

bool Config::GetContinueText() const {
  std::shared_lock l(mu_);
  return continue_text_.value_or(false);
}

base::Result<void> Config::SetContinueText(bool on) {
  {
    std::unique_lock l(mu_);
    continue_text_ = on;
  }
  return changed(save());
}

base::Result<void> Config::SetLanguage(std::string code) {
  {
    std::unique_lock l(mu_);
    language_ = std::move(code);
  }
  return changed(save());
}

base::Result<void> Config::SetFormattingMode(std::string mode) {
  {
    std::unique_lock l(mu_);
    formatting_mode_ = std::move(mode);
  }
  return changed(save());
}

base::Result<void> Config::SetHotkey(const hotkey::Key& key) {
  {
    std::unique_lock l(mu_);
    hotkey_ = std::string(key.Name);
  }
  return changed(save());
}

void Config::Watch(std::function<void()> onChange) {
  std::lock_guard l(watch_mu_);
  watchers_.push_back(std::move(onChange));
}

base::Result<void> Config::changed(base::Result<void> saved) {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard l(watch_mu_);
    watchers = watchers_;
  }
  for (const auto& w : watchers) w();
  return saved;
}

std::string Config::serialise() const {
  nlohmann::ordered_json j;
  j["language"] = language_;
  j["formatting_mode"] = formatting_mode_;
  j["polish_api_key"] = polish_api_key_;
  j["polish_model"] = polish_model_;
  j["polish_streaming"] = polish_streaming_;
  // Only a hand-written choice is kept; the usual file stays as it was.
  if (!hotkey_.empty()) j["hotkey"] = hotkey_;
  if (!indicator_.empty()) j["indicator"] = indicator_;
  if (history_) j["history"] = *history_;
  if (history_days_) j["historyDays"] = *history_days_;
  if (history_max_) j["historyMax"] = *history_max_;
  if (continue_text_) j["continueText"] = *continue_text_;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<void> Config::save() const {
  std::lock_guard saving(save_mu_);
  std::string text;
  {
    std::shared_lock l(mu_);
    text = serialise();
  }
  if (auto st = base::MakeDirs(path_.parent_path(), 0700); !st) return st;
  return replaceFile(path_, text);
}

}  // namespace config
