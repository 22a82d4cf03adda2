/*
 * Collects a session's server messages and typed text in memory and turns them into one JSON file
 * when the session is flushed. Messages are encoded as they arrive, so building the document is
 * mostly concatenation under a size limit. A flush builds that document under the recorder's lock
 * and hands it to a detached thread, which needs nothing more from the recorder. A process-wide
 * registry tracks live recorders and unfinished writes, so one call can flush the former and wait
 * for the latter. The registry's live lock comes before a recorder's lock, never after it.
 */
#include "session/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "base/utf8.h"

namespace session {

namespace fs = std::filesystem;

base::Result<fs::path> keloDir() { return base::SettingsDir(); }

namespace {

// The expanded format must fit in 63 characters plus the terminating zero; both formats in use
// give 20.
std::string utcFormat(std::chrono::system_clock::time_point t, const char* f) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, f, &tm);
  return buf;
}

// s as a JSON string; invalid UTF-8 becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto [r, n] = base::utf8::Decode(s);
    // A length of one marks bytes that failed to decode; a genuine U+FFFD in the text takes three
    // bytes and is copied unchanged below.
    if (r == base::utf8::kRuneError && n == 1) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

// Checks a server message without building it: whether it is JSON at all
// (the parser keeps its own stack, so any depth is fine) and whether it is
// an object whose "message" is "AudioAdded".
class messageScan {
 public:
  using json = nlohmann::json;
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const std::string&) { return value(); }
  bool string(std::string& s) {
    if (depth_ == 1 && atMessage_) {
      audioAdded_ = s == "AudioAdded";
      atMessage_ = false;
    }
    return true;
  }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    // Counts as a value of the enclosing object before the depth rises, so {"message":{...}}
    // clears an earlier match and strings inside it are seen at depth 2 and ignored.
    value();
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& k) {
    // Depth 1 is the inside of the outermost value, so a "message" key in a nested object, at
    // depth 2 or more, leaves the flag false.
    atMessage_ = depth_ == 1 && k == "message";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The last "message" of the object wins, as it would when decoded.
  bool audioAdded() const { return audioAdded_; }

 private:
  bool value() {
    if (depth_ == 1 && atMessage_) {
      audioAdded_ = false;
      atMessage_ = false;
    }
    return true;
  }

  int depth_ = 0;
  bool atMessage_ = false;
  bool audioAdded_ = false;
};

// Valid JSON text without the white space between its tokens.
std::string compactJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// The echo of one code point on a terminal: as base::text::ForTerminal shows
// it within its text, so the echo of a chunk is ForTerminal of the chunk.
std::string echoPiece(std::string_view cp, std::string_view rest) {
  // A backslash is doubled only where the next character would make it read as an escape: a typed
  // backslash and n echo as \\n, while C:\Dir keeps its single one.
  if (cp == "\\") {
    char next = rest.empty() ? '\0' : rest.front();
    bool doubled = next == 'n' || next == 't' || next == 'r' || next == 'e' || next == 'x' ||
                   next == 'u' || next == '\\';
    return doubled ? "\\\\" : "\\";
  }
  return base::text::ForTerminal(cp);
}

// Session files still being written, for FinishDebugRecordings.
struct registry {
  std::mutex liveMu;  // taken before a recorder's own lock
  std::set<debugRecorder*> live;
  std::mutex pendingMu;  // taken last, alone
  std::set<std::shared_ptr<base::Event>> pending;
};

registry& recordings() {
  static registry* r = new registry;  // outlives every thread that writes
  return *r;
}

void writeSessionFile(const std::string& doc, std::chrono::system_clock::time_point when,
                      std::FILE* out, std::FILE* err) {
  auto base = keloDir();
  if (!base) {
    std::fprintf(err, "\n[debug] mkdir: %s\n", base.error().message().c_str());
    return;
  }
  fs::path dir = *base / "debug";
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    std::fprintf(err, "\n[debug] mkdir: %s\n", st.error().message().c_str());
    return;
  }
  const std::string stem = fileTimestamp(when);
  fs::path file = dir / (stem + ".json");
  auto fail = [&](const base::Error& e) {
    std::fprintf(err, "\n[debug] write %s: %s\n", file.c_str(), e.message().c_str());
  };
  auto f = base::AtomicFile::Create(dir, 0644);
  if (!f) return fail(f.error());
  if (auto st = f->Write(doc); !st) return fail(st.error());
  // Sessions that start within one second get -2, -3, ... rather than
  // replacing each other.
  for (int n = 1;; ++n) {
    if (n > 1) file = dir / (stem + "-" + std::to_string(n) + ".json");
    // The text is written once and only the name changes between tries; false means the name is
    // taken. For a stem S the names run S.json, S-2.json, up to S-10000.json.
    auto took = f->CommitNew(file);
    if (!took) return fail(took.error());
    if (*took) break;
    if (n >= 10000) return fail(base::Error("too many session files within one second"));
  }
  std::fprintf(out, "\n[debug] %s\n", file.c_str());
  std::fflush(out);
}

}  // namespace

std::string fileTimestamp(std::chrono::system_clock::time_point t) {
  return utcFormat(t, "%Y-%m-%dT%H-%M-%SZ");
}

debugRecorder::debugRecorder(std::string mode, std::string language, std::FILE* out, std::FILE* err,
                             size_t maxFileBytes)
    : mode_(std::move(mode)),
      language_(std::move(language)),
      sessionTime_(std::chrono::system_clock::now()),
      maxFileBytes_(maxFileBytes),
      terminal_(out != nullptr && ::isatty(::fileno(out)) == 1),
      out_(out),
      err_(err) {
  // Needs no lock, because no other thread can reach the recorder until it enters the registry
  // below.
  headerBytes_ = documentLocked().size();
  auto& r = recordings();
  std::lock_guard<std::mutex> l(r.liveMu);
  r.live.insert(this);
}

debugRecorder::~debugRecorder() {
  auto& r = recordings();
  // Waits while FinishDebugRecordings walks the live set, so no pointer there dangles during its
  // flush.
  std::lock_guard<std::mutex> l(r.liveMu);
  r.live.erase(this);
}

void debugRecorder::addRawMessage(const std::string& raw) {
  messageScan scan;
  bool isJSON = nlohmann::json::sax_parse(raw, &scan);
  // Returns before first_ is set, so these messages do not start the clock either; t_ns counts
  // from the first message that gets past here.
  if (isJSON && scan.audioAdded()) return;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(mu_);
  if (!first_) first_ = now;
  // After one message has been refused, shorter ones that would still fit are refused too, so the
  // recorded part is an unbroken beginning of the session.
  if (dropped_ > 0) {
    ++dropped_;
    return;
  }
  std::string entry = "{\"t_ns\":";
  entry +=
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *first_).count());
  entry += ",\"raw\":";
  if (isJSON) {
    entry += compactJSON(raw);
  } else {
    appendJSONString(entry, raw);  // bytes that are not JSON stay readable
  }
  entry += '}';
  // An eighth of the file stays for the injected text and the note.
  size_t budget = maxFileBytes_ - std::min(maxFileBytes_, maxFileBytes_ / 8 + headerBytes_);
  if (messages_.size() + 1 + entry.size() > budget) {
    dropped_ = 1;
    return;
  }
  if (!messages_.empty()) messages_ += ',';
  messages_ += entry;
  ++recorded_;
}

void debugRecorder::recordInject(const std::string& text) {
  std::string echo;
  {
    std::lock_guard<std::mutex> l(mu_);
    injected_ += text;
    if (terminal_) {
      std::string_view s = text;
      while (!s.empty()) {
        size_t n = std::max<size_t>(base::utf8::Decode(s).second, 1);
        std::string piece = echoPiece(s.substr(0, n), s.substr(n));
        // One width per code point lets a later backspace erase what was shown rather than what
        // was typed: a backslash before n takes two columns.
        echoWidths_.push_back(static_cast<unsigned char>(base::utf8::RuneCount(piece)));
        echo += piece;
        s.remove_prefix(n);
      }
    }
  }
  if (!terminal_) echo = text;
  std::fwrite(echo.data(), 1, echo.size(), out_);
  std::fflush(out_);
}

void debugRecorder::recordBackspace(int n) {
  size_t erase = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Text and widths shrink together: for a typed backslash and n the widths are 2 and 1, so n =
    // 2 removes two code points and erases three columns. Backspaces beyond the recorded text are
    // ignored.
    for (int i = 0; i < n && !injected_.empty(); ++i) {
      injected_.resize(injected_.size() - base::utf8::DecodeLast(injected_).second);
      if (terminal_ && !echoWidths_.empty()) {
        erase += echoWidths_.back();
        echoWidths_.pop_back();
      } else {
        ++erase;
      }
    }
  }
  if (erase == 0) return;
  std::string seq;
  for (size_t i = 0; i < erase; ++i) seq += "\b \b";
  std::fwrite(seq.data(), 1, seq.size(), out_);
  std::fflush(out_);
}

std::string debugRecorder::document() const {
  std::lock_guard<std::mutex> l(mu_);
  return documentLocked();
}

std::string debugRecorder::documentLocked() const {
  std::string doc = "{\"session_id\":";
  appendJSONString(doc, utcFormat(sessionTime_, "%Y-%m-%dT%H:%M:%SZ"));
  doc += ",\"mode\":";
  appendJSONString(doc, mode_);
  doc += ",\"language\":";
  appendJSONString(doc, language_);
  doc += ",\"messages\":";
  if (recorded_ == 0) {
    doc += "null";
  } else {
    doc += '[';
    doc += messages_;
    doc += ']';
  }
  doc += ",\"injected\":";
  std::string injected = jsonString(injected_);
  // What is left for the injected text, with room for the note.
  constexpr size_t kNoteRoom = 256;
  // The 1 is for the closing brace. With a limit of 1000 and 300 bytes so far, used is 557 and
  // room 443; past the limit room is 0 rather than a wrapped huge number.
  size_t used = doc.size() + 1 + kNoteRoom;
  size_t room = maxFileBytes_ > used ? maxFileBytes_ - used : 0;
  bool shortened = false;
  if (injected.size() > room) {
    shortened = true;
    std::string cut = "\"";
    std::string_view s = injected_;
    while (!s.empty()) {
      size_t n = std::max<size_t>(base::utf8::Decode(s).second, 1);
      std::string piece = jsonString(s.substr(0, n));
      // cut has its opening quote and piece has two, so the finished length is cut + piece - 1: at
      // room 443, a cut of 440 and a piece of 4 just fit. Going by code point keeps escapes whole.
      if (cut.size() + piece.size() - 1 > room) break;
      cut.append(piece, 1, piece.size() - 2);
      s.remove_prefix(n);
    }
    injected = cut + '"';
  }
  std::string note;
  if (dropped_ > 0 || shortened) {
    note =
        "recording cut: the session file reached its " + base::FormatSize(maxFileBytes_) + " limit";
    if (dropped_ > 0) {
      note += "; " + std::to_string(dropped_) + " later message" + (dropped_ == 1 ? "" : "s") +
              " dropped";
    }
    if (shortened) note += "; the injected text is shortened";
  }
  doc += injected;
  if (!note.empty()) {
    doc += ",\"note\":";
    appendJSONString(doc, note);
  }
  doc += '}';
  return doc;
}

std::shared_ptr<base::Event> debugRecorder::flush() {
  std::string doc;
  {
    std::lock_guard<std::mutex> l(mu_);
    // written_ and the document are fixed under one lock, so messages recorded after the first
    // flush do not reach the file.
    if (written_) return written_;
    written_ = std::make_shared<base::Event>();
    doc = documentLocked();
  }
  auto done = written_;
  auto& r = recordings();
  {
    // Registered before the thread starts; the other way round the thread could erase first and
    // leave the event in pending for good.
    std::lock_guard<std::mutex> l(r.pendingMu);
    r.pending.insert(done);
  }
  // Captures copies and not this, so the recorder may be destroyed while the write runs. out and
  // err must stay open until the event closes.
  std::thread([done, doc = std::move(doc), when = sessionTime_, out = out_, err = err_] {
    writeSessionFile(doc, when, out, err);
    {
      auto& r = recordings();
      std::lock_guard<std::mutex> l(r.pendingMu);
      r.pending.erase(done);
    }
    done->Close();
  }).detach();
  return done;
}

void FinishDebugRecordings(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& r = recordings();
  {
    std::lock_guard<std::mutex> l(r.liveMu);
    for (debugRecorder* rec : r.live) rec->flush();
  }
  std::vector<std::shared_ptr<base::Event>> writes;
  {
    std::lock_guard<std::mutex> l(r.pendingMu);
    writes.assign(r.pending.begin(), r.pending.end());
  }
  for (auto& w : writes) {
    auto left = deadline - std::chrono::steady_clock::now();
    // The writes share one deadline: with a timeout of 2000 ms, if the first takes 500, the second
    // gets at most 1500. The first wait to run out ends the loop.
    if (left <= left.zero() ||
        !w->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
      break;
    }
  }
}

FileLog openFileDebugLog(std::chrono::system_clock::time_point start) {
  auto base = keloDir();
  if (!base) return nullptr;
  std::error_code ec;
  if (!fs::exists(*base / ".debug", ec)) return nullptr;
  fs::path dir = *base / "debug";
  if (!base::MakeDirs(dir, 0755)) return nullptr;
  fs::path file = dir / (fileTimestamp(start) + ".log");
  // Append mode lets sessions that start within one second share a file without overwriting each
  // other's lines.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  return FileLog(f);
}

}  // namespace session
