// The fault guard: work that must not take its caller down with it (a
// dictation session, one of its threads, a teardown step) runs inside Guard.
// Any exception it throws is logged in one format with the stack trace,
//
//   [lifecycle] <who> panic recovered: <what>
//   <stack trace>
//
// and handed back as an error instead of travelling further.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Logs the fault e caught in who's work and returns it as an error whose
// message is the fault's own text ("unknown fault" when it has none).
Error RecoverFault(std::string_view who, const std::exception_ptr& e);

// Runs f; returns an error, already logged, when it threw.
template <typename F>
Result<void> Guard(std::string_view who, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return Ok();
  } catch (...) {
    return Fail(RecoverFault(who, std::current_exception()));
  }
}

}  // namespace base
