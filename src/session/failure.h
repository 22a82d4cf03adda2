// Why a dictation failed, as the shell tells the user.
#pragma once

#include <cstdint>
#include <string>

namespace session {

struct Failure {
  // One line for a person: what went wrong and what to do, e.g. "the
  // recognition service refused the connection (status 401) — sign in again
  // from the menu". Never holds a key, a token or the dictated text.
  std::string Cause;
  // A stable name for the kind of failure ("connect", "unauthorized",
  // "microphone", "polish", "not-delivered", "drift", ...), so the shell can
  // hold back repeats of one cause.
  std::string Kind;
  // The text dictated in this session that may not have arrived (typed before
  // a drift, or not delivered); empty when there is none to offer back.
  std::string Text;
  // The session's row in the history, 0 when none.
  int64_t HistoryID = 0;
};

}  // namespace session
