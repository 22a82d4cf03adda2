// The on-screen indicator: a small window at the bottom centre of the screen
// that holds the focused window, shown while a dictation records, is
// transcribed or polished, and for a moment when one fails. It never takes
// the focus or any input, and it is not on screen while idle.
//
// Indicator holds the policy (which states show, whether a status-bar host
// makes it unneeded) and one thread that owns the native surface; the
// surfaces are indicator_x11.cpp (an override-redirect window) and
// indicator_wayland.cpp (a layer-shell surface). Every Indicator operation
// returns at once and may be called from any thread: the latest state wins.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace indicator {

enum class Mode { kAuto, kAlways, kNever };

// "auto", "always" or "never".
base::Result<Mode> ParseMode(std::string_view word);

enum class State { Idle, Recording, Transcribing, Polishing, Error };

// What the indicator says for a state ("Recording", ...); empty for Idle.
std::string_view Label(State s);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr int kWidth = 180, kHeight = 40;
// The gap between the indicator and the screen's bottom edge, clear of most
// panels and docks.
inline constexpr int kBottomGap = 64;

// Where the indicator goes on a screen: centred, near the bottom, shrunk to
// fit a screen smaller than itself. An empty screen gives an empty rect.
Rect Place(const Rect& screen);

// The native side: one window or surface, created and used on the
// indicator's own thread only.
class Surface {
 public:
  virtual ~Surface() = default;
  // The connection's descriptor, which the thread watches; -1 for none.
  virtual int Fd() const = 0;
  // Handles what arrived on Fd (a redraw); false once the connection is gone.
  virtual bool Dispatch() = 0;
  // Puts the indicator on screen (or keeps it there) showing s; level is the
  // microphone's peak, 0 to 1, or below 0 when unknown.
  virtual void Show(State s, float level) = 0;
  // Takes it off screen; nothing is drawn while idle.
  virtual void Hide() = 0;
};

using SurfaceFactory = std::function<base::Result<std::unique_ptr<Surface>>()>;

// The surface of the X display named by $DISPLAY.
base::Result<std::unique_ptr<Surface>> NewX11Surface();
// The layer-shell surface on $WAYLAND_DISPLAY (wlroots compositors).
base::Result<std::unique_ptr<Surface>> NewWaylandSurface();

class Indicator {
 public:
  // kNever starts nothing at all. Otherwise the surface is made ahead of the
  // first show (so that one appears at once) when the indicator may be
  // needed: at once with Always, once a status-bar host is known missing
  // with Auto. A surface that cannot be made, or whose connection goes, is
  // logged and made again for the next show.
  Indicator(Mode mode, SurfaceFactory make);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Whether the desktop shows the status menu; with Auto, the indicator
  // shows only while it does not. Unknown until the first call: Auto then
  // shows nothing.
  void SetHost(bool present);
  void SetState(State s);
  // The microphone's peak for the chunk just recorded, 0 to 1.
  void SetLevel(float peak);

  // Returns once the thread has applied every call made before it (tests
  // and benchmarks).
  void Sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace indicator
