// The indicator's window on the headless X desktop: on screen while a
// dictation runs, off it when idle, and never in the way of the focused
// window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

// X11 after GoogleTest: Xlib's None macro breaks its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "indicator/indicator.h"
#include "support/eventually.h"
#include "support/test_window.h"
#include "support/xvfb.h"
#include "x11/display.h"

namespace indicator {
namespace {

using testsupport::Eventually;

// The indicator's window among the root's children, 0 when there is none.
Window findIndicator(Display* d) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XClassHint cls{};
    if (XGetClassHint(d, children[i], &cls)) {
      if (std::string(cls.res_name) == "kelo-indicator") found = children[i];
      XFree(cls.res_name);
      XFree(cls.res_class);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

int mapState(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return -1;
  return a.map_state;
}

class IndicatorX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = x11::OpenDisplay("");
    ASSERT_TRUE(d) << d.error().message();
    d_ = std::move(*d);
  }
  x11::DisplayPtr d_;
};

// Whether w is top or one of its descendants.
bool within(Display* d, Window w, Window top) {
  while (w != 0 && w != PointerRoot) {
    if (w == top) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return false;
    if (children != nullptr) XFree(children);
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

TEST_F(IndicatorX11, ShowsWhileRecordingWithoutTakingFocusOrInputAndGoesWhenIdle) {
  auto win = testsupport::TestWindow::Create();
  ASSERT_TRUE(win) << win.error().message();
  const unsigned long target = (*win)->WindowId();
  // The window manager may take a moment to make it the active window.
  ASSERT_TRUE(Eventually<bool>([&] { return x11::ActiveWindow(d_.get()) == target; }, true));
  int revert = 0;

  Indicator ind(Mode::kAlways, NewX11Surface);
  ind.SetState(State::Recording);
  ind.Sync();
  Window w = 0;
  ASSERT_TRUE(Eventually<bool>(
      [&] {
        w = findIndicator(d_.get());
        return w != 0 && mapState(d_.get(), w) == IsViewable;
      },
      true))
      << "no indicator window on screen";

  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(d_.get(), w, &a));
  EXPECT_TRUE(a.override_redirect);
  const Rect want = Place({0, 0, DisplayWidth(d_.get(), 0), DisplayHeight(d_.get(), 0)});
  EXPECT_EQ((Rect{a.x, a.y, a.width, a.height}), want);

  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d_.get(), w, ShapeInput, &count, &ordering);
  if (rects != nullptr) XFree(rects);
  EXPECT_EQ(count, 0) << "the indicator would catch clicks";

  ind.SetState(State::Transcribing);
  ind.SetState(State::Polishing);
  ind.Sync();
  EXPECT_EQ(x11::ActiveWindow(d_.get()), target);
  // The input focus stays inside the test window (GTK may still be moving it
  // between its own windows), never on the indicator.
  Window focusAfter = 0;
  XGetInputFocus(d_.get(), &focusAfter, &revert);
  EXPECT_NE(focusAfter, w);
  EXPECT_TRUE(within(d_.get(), focusAfter, target)) << focusAfter << " is not in " << target;
  // The pointer over the indicator's centre is over what lies below it.
  XWarpPointer(d_.get(), 0, DefaultRootWindow(d_.get()), 0, 0, 0, 0, want.x + want.width / 2,
               want.y + want.height / 2);
  XSync(d_.get(), False);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d_.get(), DefaultRootWindow(d_.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_NE(child, w);

  ind.SetState(State::Idle);
  ind.Sync();
  EXPECT_EQ(Eventually<int>([&] { return mapState(d_.get(), w); }, IsUnmapped), IsUnmapped);
}

TEST_F(IndicatorX11, NeverOpensNothing) {
  Indicator ind(Mode::kNever, NewX11Surface);
  ind.SetHost(false);
  ind.SetState(State::Recording);
  ind.Sync();
  XSync(d_.get(), False);
  EXPECT_EQ(findIndicator(d_.get()), 0u);
}

TEST_F(IndicatorX11, TheDisplayGoingAwayHangsNothing) {
  const char* old = getenv("DISPLAY");
  const std::string saved = old != nullptr ? old : "";
  auto server = std::make_unique<testsupport::Xvfb>(std::vector<std::string>{});
  ASSERT_FALSE(server->display().empty());
  setenv("DISPLAY", server->display().c_str(), 1);
  {
    Indicator ind(Mode::kAlways, NewX11Surface);
    ind.SetState(State::Recording);
    ind.Sync();
    server.reset();  // the display goes away under it
    ind.SetState(State::Transcribing);
    ind.SetLevel(0.5f);
    ind.SetState(State::Idle);
    ind.SetState(State::Recording);  // a display that is not there any more
    ind.Sync();
  }
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace indicator
