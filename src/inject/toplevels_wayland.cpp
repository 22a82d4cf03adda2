/*
 * Keeps a list of the compositor's windows from Wayland events and answers which one is activated.
 * The manager announces a handle, the handle's events fill in pending values, done makes them
 * current, and closed drops the entry. Both listeners get the heap-allocated State as their data,
 * so its address stays valid while they can run. The list changes only while some caller
 * dispatches the display; RoundTrip does so itself, until its sync callback arrives or the time is
 * up.
 */
#include "inject/toplevels_wayland.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/unique_c_ptr.h"
#include "wayland/wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace inject {

namespace {

using ManagerPtr =
    base::UniqueCPtr<zwlr_foreign_toplevel_manager_v1, zwlr_foreign_toplevel_manager_v1_destroy>;
using HandlePtr =
    base::UniqueCPtr<zwlr_foreign_toplevel_handle_v1, zwlr_foreign_toplevel_handle_v1_destroy>;

}  // namespace

struct Toplevels::State {
  // The pending values gather what the compositor sends until done, so Activated and
  // ActivatedAppId read the last complete state and not half of a new one.
  struct Toplevel {
    HandlePtr handle;
    uint64_t serial = 0;
    std::string app_id, pending_app_id;
    bool activated = false, pending_activated = false;
  };

  ~State() {
    toplevels.clear();  // handles before their manager
    manager.reset();
  }

  ManagerPtr manager;
  // The count is raised before use, so the first window gets 1 and 0 stays free for "none". A
  // handle's address may come back after a window closes; this number does not.
  uint64_t serials = 0;
  std::function<void()> on_change;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels;

  static Toplevel* find(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    auto* s = static_cast<State*>(data);
    auto it = s->toplevels.find(h);
    return it == s->toplevels.end() ? nullptr : &it->second;
  }
  void changed() {
    if (on_change) on_change();
  }
};

namespace {

using State = Toplevels::State;

// libwayland aborts on an event whose listener slot is null, so the events of no interest get
// empty functions.
const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener = {
    .title = [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    .app_id =
        [](void* data, zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
          if (auto* t = State::find(data, h)) t->pending_app_id = app_id;
        },
    .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .state =
        [](void* data, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
          auto* t = State::find(data, h);
          if (!t) return;
          // The event lists all states that hold now. A window that lost activation simply lacks
          // the entry, so the flag starts from false each time.
          t->pending_activated = false;
          const auto* s = static_cast<const uint32_t*>(states->data);
          // A wl_array's size is in bytes: 8 bytes are two states.
          for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
            if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) {
              t->pending_activated = true;
            }
          }
        },
    .done =
        [](void* data, zwlr_foreign_toplevel_handle_v1* h) {
          if (auto* t = State::find(data, h)) {
            t->app_id = t->pending_app_id;
            t->activated = t->pending_activated;
            // Called after both copies, so on_change can ask Activated and get the new answer.
            static_cast<State*>(data)->changed();
          }
        },
    .closed =
        [](void* data, zwlr_foreign_toplevel_handle_v1* h) {
          auto* s = static_cast<State*>(data);
          // Erasing the entry also destroys the proxy through HandlePtr, so h must not be used
          // after this.
          s->toplevels.erase(h);
          s->changed();
        },
    .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {
    .toplevel =
        [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
          auto* s = static_cast<State*>(data);
          auto& t = s->toplevels[h];
          t.handle.reset(h);
          t.serial = ++s->serials;
          // The listener has to be in place before this callback returns, because the handle's
          // first events may be dispatched next.
          zwlr_foreign_toplevel_handle_v1_add_listener(h, &kToplevelListener, data);
        },
    .finished =
        [](void* data, zwlr_foreign_toplevel_manager_v1*) {
          // The compositor is done with the manager; it has no destroy request.
          auto* s = static_cast<State*>(data);
          s->toplevels.clear();
          s->manager.reset();
          // By now Live is false and Activated is 0, which is what on_change will read.
          s->changed();
        },
};

// The callback destroys itself once it has fired, so RoundTrip may destroy it only while done is
// false; otherwise it would be freed twice.
const wl_callback_listener kSyncListener = {
    [](void* data, wl_callback* cb, uint32_t) {
      *static_cast<bool*>(data) = true;
      wl_callback_destroy(cb);
    },
};

}  // namespace

Toplevels::Toplevels(zwlr_foreign_toplevel_manager_v1* manager, std::function<void()> on_change)
    : state_(std::make_unique<State>()) {
  state_->manager.reset(manager);
  state_->on_change = std::move(on_change);
  // A null manager is allowed: nothing is listened to, Live is false and the list stays empty.
  if (manager)
    zwlr_foreign_toplevel_manager_v1_add_listener(manager, &kManagerListener, state_.get());
}

Toplevels::~Toplevels() = default;

uint64_t Toplevels::Activated() const {
  // Should several windows be activated, the first in the map's order wins. ActivatedAppId walks
  // the same way, so both speak of the same window.
  for (const auto& [h, t] : state_->toplevels) {
    if (t.activated) return t.serial;
  }
  return 0;
}

std::string Toplevels::ActivatedAppId() const {
  for (const auto& [h, t] : state_->toplevels) {
    if (t.activated) return t.app_id;
  }
  return "";
}

bool Toplevels::Live() const { return state_->manager != nullptr; }

base::Result<void> RoundTrip(wl_display* d, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  bool done = false;
  wl_callback* cb = wl_display_sync(d);
  if (!cb) return base::Fail("the Wayland compositor closed the connection");
  wl_callback_add_listener(cb, &kSyncListener, &done);
  const auto deadline = Clock::now() + wait;
  // An unanswered callback still points at done on this stack frame. Destroying it keeps a later
  // dispatch from writing there after the return.
  auto lost = [&](int err) {
    if (!done) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(cb));
    return base::Fail(base::Errorf("the Wayland compositor closed the connection ({})",
                                   std::strerror(err ? err : EPIPE)));
  };
  while (!done) {
    // Preparing to read fails while events are queued, so those are dispatched first. Once it
    // succeeds, each path must either read or cancel, or other threads reading this display would
    // hang.
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return lost(wl_display_get_error(d));
    }
    // The dispatch just above may have delivered the answer already; polling now would wait for
    // data that need not come.
    if (done) {
      wl_display_cancel_read(d);
      break;
    }
    int flushed = wl_display_flush(d);
    // EAGAIN means the socket's buffer is full. The poll then also waits for room to write, and
    // the next pass flushes the rest.
    if (flushed < 0 && errno != EAGAIN) {
      int err = errno;
      wl_display_cancel_read(d);
      return lost(err);
    }
    // Measured against a fixed deadline, so wakeups for other events do not extend the wait: after
    // 120 of 500 ms about 380 remain. At zero poll is skipped and r = 0 takes the timeout path.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{wl_display_get_fd(d), static_cast<short>(POLLIN | (flushed < 0 ? POLLOUT : 0)), 0};
    int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) {
      wl_display_cancel_read(d);
      continue;
    }
    if (r <= 0) {
      wl_display_cancel_read(d);
      if (!done) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(cb));
      return base::Fail(
          base::Errorf("the Wayland compositor did not answer within {} ms", wait.count()));
    }
    if (p.revents & POLLIN) {
      // Reading ends the prepared read by itself, so this branch must not cancel. Input is taken
      // before a hang-up is looked at, so last events are not lost.
      if (wl_display_read_events(d) < 0) return lost(errno);
    } else {
      wl_display_cancel_read(d);
      if (p.revents & (POLLERR | POLLHUP)) return lost(EPIPE);
    }
    if (wl_display_dispatch_pending(d) < 0) return lost(wl_display_get_error(d));
  }
  return base::Ok();
}

}  // namespace inject
