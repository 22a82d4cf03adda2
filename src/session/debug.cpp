#include "session/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/utf8.h"

namespace session {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

base::Result<fs::path> keloDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail("$HOME is not defined");
  return fs::path(home) / ".config" / "kelo";
}

namespace {

std::string utcFormat(std::chrono::system_clock::time_point t, const char* f) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, f, &tm);
  return buf;
}

bool isAudioAdded(const std::string& raw) {
  auto j = ojson::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  auto it = j.find("message");
  return it != j.end() && it->is_string() && it->get<std::string>() == "AudioAdded";
}

// Creates dir and its parents with mode 0755.
std::error_code makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// "op path: reason", the shape of an operating-system error.
std::string pathError(const char* op, const fs::path& p, const std::string& why) {
  return std::string(op) + " " + p.string() + ": " + why;
}

}  // namespace

std::string fileTimestamp(std::chrono::system_clock::time_point t) {
  return utcFormat(t, "%Y-%m-%dT%H-%M-%SZ");
}

debugRecorder::debugRecorder(std::string mode, std::string language, std::FILE* out, std::FILE* err)
    : mode_(std::move(mode)),
      language_(std::move(language)),
      sessionTime_(std::chrono::system_clock::now()),
      out_(out),
      err_(err) {}

void debugRecorder::addRawMessage(const std::string& raw) {
  if (isAudioAdded(raw)) return;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(mu_);
  if (!first_) first_ = now;
  messages_.push_back(
      {std::chrono::duration_cast<std::chrono::nanoseconds>(now - *first_).count(), raw});
}

void debugRecorder::recordInject(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  injected_ += text;
}

void debugRecorder::recordBackspace(int n) {
  size_t k = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::u32string runes = base::utf8::ToRunes(injected_);
    k = n > 0 ? std::min(static_cast<size_t>(n), runes.size()) : 0;
    runes.resize(runes.size() - k);
    injected_ = base::utf8::FromRunes(runes);
  }
  if (k == 0) return;
  std::string erase;
  for (size_t i = 0; i < k; ++i) erase += "\b \b";
  std::fwrite(erase.data(), 1, erase.size(), out_);
  std::fflush(out_);
}

std::string debugRecorder::document() const {
  std::lock_guard<std::mutex> l(mu_);
  ojson doc;
  doc["session_id"] = utcFormat(sessionTime_, "%Y-%m-%dT%H:%M:%SZ");
  doc["mode"] = mode_;
  doc["language"] = language_;
  if (messages_.empty()) {
    doc["messages"] = nullptr;
  } else {
    ojson msgs = ojson::array();
    for (const auto& m : messages_) {
      ojson entry;
      entry["t_ns"] = m.tNs;
      auto raw = ojson::parse(m.raw, nullptr, /*allow_exceptions=*/false);
      // Bytes that are not JSON are kept as a string rather than spoiling the file.
      entry["raw"] = raw.is_discarded() ? ojson(m.raw) : std::move(raw);
      msgs.push_back(std::move(entry));
    }
    doc["messages"] = std::move(msgs);
  }
  doc["injected"] = injected_;
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::shared_ptr<base::Event> debugRecorder::flush() {
  auto done = std::make_shared<base::Event>();
  std::string doc = document();
  auto when = sessionTime_;
  std::FILE* out = out_;
  std::FILE* err = err_;
  std::thread([done, doc = std::move(doc), when, out, err] {
    auto finish = [&] { done->Close(); };
    auto base = keloDir();
    std::error_code ec;
    if (!base) {
      std::fprintf(err, "\n[debug] mkdir: %s\n", base.error().message().c_str());
      return finish();
    }
    fs::path dir = *base / "debug";
    if ((ec = makeDirs(dir))) {
      std::fprintf(err, "\n[debug] mkdir: %s\n", pathError("mkdir", dir, ec.message()).c_str());
      return finish();
    }
    fs::path file = dir / (fileTimestamp(when) + ".json");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    std::string why;
    if (!ok) why = pathError("open", file, std::strerror(errno));
    if (ok) {
      size_t off = 0;
      while (off < doc.size()) {
        ssize_t n = ::write(fd, doc.data() + off, doc.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        off += static_cast<size_t>(n);
      }
      if (!ok) why = pathError("write", file, std::strerror(errno));
      if (::close(fd) != 0 && ok) {
        ok = false;
        why = pathError("close", file, std::strerror(errno));
      }
    }
    if (!ok) {
      std::fprintf(err, "\n[debug] write %s: %s\n", file.c_str(), why.c_str());
    } else {
      std::fprintf(out, "\n[debug] %s\n", file.c_str());
      std::fflush(out);
    }
    finish();
  }).detach();
  return done;
}

FileLog openFileDebugLog(std::chrono::system_clock::time_point start) {
  auto base = keloDir();
  if (!base) return nullptr;
  std::error_code ec;
  if (!fs::exists(*base / ".debug", ec)) return nullptr;
  fs::path dir = *base / "debug";
  if (makeDirs(dir)) return nullptr;
  fs::path file = dir / (fileTimestamp(start) + ".log");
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
