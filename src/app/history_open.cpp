#include "app/history_open.h"

#include "base/log.h"

namespace app {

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
  return std::move(*rec);
}

}  // namespace app
