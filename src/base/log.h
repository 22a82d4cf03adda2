// The process-wide log: one line per call on standard error, each starting
// with the local time as "YYYY/MM/DD HH:MM:SS ". Debug mode discards it.
// Never pass a key or a token to it.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace base {

// Writes one line (a trailing line break is added when missing).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Discard every line from now on (true) or write them again (false).
void SetLogDiscard(bool discard);
// Where lines go; standard error by default. Tests point it at a file.
void SetLogOutput(std::FILE* out);
// Hands every line, without its prefix, to sink instead (null: as before).
// A loaded module, which has its own copy of this log, writes to the
// program's through it.
void SetLogSink(void (*sink)(std::string_view message));

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogPrefix();

// The calling thread's stack, one frame per line, for fault reports.
std::string StackTrace();

}  // namespace base
