// kelo-xkey: plays the user at the keyboard with plain XTest events, so tests
// and the demo can hold Right Alt (X keycode 108) without the extra modifiers
// that keysym-based tools add.
//   kelo-xkey KEYCODE press|release|tap
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelo-xkey KEYCODE press|release|tap\n");
    return 2;
  }
  int code = std::atoi(argv[1]);
  bool press = std::strcmp(argv[2], "press") == 0 || std::strcmp(argv[2], "tap") == 0;
  bool release = std::strcmp(argv[2], "release") == 0 || std::strcmp(argv[2], "tap") == 0;
  if (code < 8 || code > 255 || (!press && !release)) {
    std::fprintf(stderr, "usage: kelo-xkey KEYCODE press|release|tap\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "kelo-xkey: cannot open display\n");
    return 1;
  }
  if (press) XTestFakeKeyEvent(d, static_cast<unsigned>(code), True, CurrentTime);
  if (release) XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
