/*
 * Opens the history recorder that the settings ask for and keeps a weak reference to it, so that a
 * later flush reaches the same recorder for as long as some caller still holds it.
 */
#include "app/history_open.h"

#include <mutex>

#include "base/log.h"

namespace app {

namespace {

std::mutex gOpenMu;
std::weak_ptr<history::Recorder> gOpen;  // guarded by gOpenMu

}  // namespace

std::shared_ptr<history::Recorder> OpenHistory(const config::Config& settings) {
  if (!settings.GetHistory()) return nullptr;
  auto path = history::DefaultPath();
  if (!path) {
    base::Logf("[lifecycle] history off: {}", path.error().message());
    return nullptr;
  }
  auto rec = history::Recorder::Create(
      *path, {.enabled = true, .days = settings.GetHistoryDays(), .max = settings.GetHistoryMax()});
  if (!rec) {
    base::Logf("[lifecycle] history off: {}", rec.error().message());
    return nullptr;
  }
  std::shared_ptr<history::Recorder> opened = std::move(*rec);
  std::lock_guard l(gOpenMu);
  gOpen = opened;
  return opened;
}

void FlushOpenHistory(std::chrono::milliseconds wait) {
  // Only the lookup runs under the lock; this strong reference keeps the recorder alive during the
  // flush.
  std::shared_ptr<history::Recorder> rec;
  {
    std::lock_guard l(gOpenMu);
    rec = gOpen.lock();
  }
  if (rec) rec->Flush(wait);
}

}  // namespace app
