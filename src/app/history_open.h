// The daemon's history: one recorder for the whole run.
#pragma once

#include <chrono>
#include <memory>

#include "config/config.h"
#include "history/history.h"

namespace app {

// The recorder the settings ask for; none when they turn the history off or
// it cannot be opened (said in one log line: dictation goes on without it).
std::shared_ptr<history::Recorder> OpenHistory(const config::Config& settings);

// Writes what the recorder OpenHistory gave out still holds, waiting at most
// wait: for a process about to end by a signal, without its destructors.
void FlushOpenHistory(std::chrono::milliseconds wait);

}  // namespace app
