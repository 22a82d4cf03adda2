// A reader thread for one display connection.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <thread>

#include "x11/display.h"

namespace x11 {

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

}  // namespace x11
