// Small X11 pieces shared by the injector and the listeners (hotkey, drift).
//
// Xlib defines None and Bool as macros: include it after headers that use those names.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <bitset>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace inject::x11 {

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display (name "" means $DISPLAY). A lost connection makes Xlib
// calls fail instead of ending the process. The error names what is missing:
// "DISPLAY is not set" or "cannot open X display \":9\"".
base::Result<DisplayPtr> OpenDisplay(const std::string& name);

// Checks for XInput 2.2; the error says "the X server has no XInput 2.2".
// On success *opcode is the extension's major opcode.
base::Result<void> RequireXInput22(Display* d, int* opcode);

// Whether an input device is one of the server's XTest devices, the ones
// XTest-posted events come from. Answers are cached per device id.
class XTestDevices {
 public:
  bool Is(Display* d, int deviceid);

 private:
  std::unordered_map<int, bool> known_;
};

// A thread that reads one display connection's events and hands each to a
// handler. It blocks on the connection (no polling loop) and wakes for Stop.
class EventThread {
 public:
  using Handler = std::function<void(Display*, XEvent&)>;
  EventThread(DisplayPtr display, Handler handler);
  ~EventThread();  // stops and joins
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

 private:
  void run();
  DisplayPtr display_;
  Handler handler_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Catches X protocol errors on one display for its lifetime (a window that
// vanished between two requests, say) instead of letting the process-wide
// handler end the program. Errors on other displays go to the previous handler.
// Trapping is process-wide, so traps are taken one at a time.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  // Syncs with the server; true when any request since the trap failed.
  bool Failed();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  Display* d_;
  XErrorHandler prev_;
};

// Whether a keysym is a modifier: Shift, Control, Caps/Shift Lock, Meta, Alt,
// Super, Hyper, ISO_Level3/Level5 Shift, Latch or Lock, Mode_switch,
// Num Lock and the group shifts and locks.
bool IsModifierKeysym(KeySym ks);

// Keycodes that are modifiers: any key with a modifier keysym at some level of
// some group, or with a place in the modifier map. On most European layouts
// Right Alt is ISO_Level3_Shift and reaches the modifier map only through its
// action, so the map alone misses it. xkb needs XkbKeySymsMask and
// XkbModifierMapMask. Rebuild it when the keymap changes (MappingNotify,
// XkbMapNotify, XkbNewKeyboardNotify).
std::bitset<256> ModifierKeycodes(XkbDescPtr xkb);
// The same, for the core keyboard's current keymap; all false when it cannot be read.
std::bitset<256> ModifierKeycodes(Display* d);

// Reads a window property of format 32 holding one value of the given type
// (XA_WINDOW, XA_CARDINAL); 0 when absent or when the window is gone.
unsigned long ReadWindowProperty(Display* d, unsigned long window, Atom property, Atom type);

// The window in the root's _NET_ACTIVE_WINDOW; 0 when none (or no window
// manager keeps it).
unsigned long ActiveWindow(Display* d);

// The class part of a window's WM_CLASS, "" when it has none.
std::string WindowClass(Display* d, unsigned long window);

}  // namespace inject::x11
