// Window properties and the error trap against a real X server, with windows
// that carry odd properties or vanish between two requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// X11 after GoogleTest: Xlib's None macro breaks its headers.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "x11/display.h"
#include "x11/error_trap.h"

namespace x11 {
namespace {

// Gives each test its own connection and an unmapped window. w_ holds the live window's id and
// turns 0 once vanish() has destroyed it, while gone_ keeps the old id for requests that must
// fail.
class X11Display : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = OpenDisplay("");
    ASSERT_TRUE(d) << d.error().message();
    d_ = std::move(*d);
    w_ = XCreateSimpleWindow(d_.get(), DefaultRootWindow(d_.get()), 0, 0, 10, 10, 0, 0, 0);
    ASSERT_NE(w_, 0u);
  }
  void TearDown() override {
    // After vanish() a second destroy would raise BadWindow with no trap in place, and Xlib's
    // default handler would end the process.
    if (w_ != 0) XDestroyWindow(d_.get(), w_);
    XSync(d_.get(), False);
  }
  Atom atom(const char* name) { return XInternAtom(d_.get(), name, False); }
  void vanish() {
    XDestroyWindow(d_.get(), w_);
    // Returns once the server has handled the destroy, so gone_ names a dead window from here on.
    XSync(d_.get(), False);
    gone_ = w_;
    w_ = 0;
  }

  DisplayPtr d_;
  Window w_ = 0;
  Window gone_ = 0;
};

TEST_F(X11Display, ReadsOnlyOneValueOfTheAskedTypeAndFormat) {
  const Atom prop = atom("KELO_TEST_PROPERTY");
  struct Case {
    const char* name;
    Atom type;
    int format;
    // Longs, because Xlib expects format 32 data in that type whatever its width.
    std::vector<long> values;
    unsigned long want;
  };
  const std::vector<Case> cases = {
      {"one cardinal", XA_CARDINAL, 32, {4242}, 4242},
      {"another type", XA_WINDOW, 32, {4242}, 0},
      {"the first of two", XA_CARDINAL, 32, {1, 2}, 1},
      {"no values", XA_CARDINAL, 32, {}, 0},
  };
  for (const auto& c : cases) {
    // Replacing drops the old type and format too, so no case depends on the one before; appending
    // with another type would be a BadMatch error.
    XChangeProperty(d_.get(), w_, prop, c.type, c.format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(c.values.data()),
                    static_cast<int>(c.values.size()));
    EXPECT_EQ(ReadWindowProperty(d_.get(), w_, prop, XA_CARDINAL), c.want) << c.name;
  }
  const char text[] = "4242";  // format 8
  // Four bytes of the right type, as long as one 32-bit value, but they come back as four items of
  // format 8 and so read as 0.
  XChangeProperty(d_.get(), w_, prop, XA_CARDINAL, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text), 4);
  EXPECT_EQ(ReadWindowProperty(d_.get(), w_, prop, XA_CARDINAL), 0u);
  XDeleteProperty(d_.get(), w_, prop);
  EXPECT_EQ(ReadWindowProperty(d_.get(), w_, prop, XA_CARDINAL), 0u);
}

TEST_F(X11Display, WindowClassIsTheClassPartOrEmpty) {
  EXPECT_EQ(WindowClass(d_.get(), w_), "") << "no WM_CLASS yet";
  std::string name = "kelo-name", cls = "KeloClass";
  // The two parts differ, so returning the name by mistake would show.
  XClassHint hint{name.data(), cls.data()};
  XSetClassHint(d_.get(), w_, &hint);
  EXPECT_EQ(WindowClass(d_.get(), w_), "KeloClass");
  // 0 is what ActiveWindow gives when there is no active window.
  EXPECT_EQ(WindowClass(d_.get(), 0), "");
}

TEST_F(X11Display, AVanishedWindowReadsAsNothingAndTheProcessLives) {
  const Atom pid = atom("_NET_WM_PID");
  // Set while the window lives, so the 0 read later comes from its absence and not from a property
  // that never existed.
  long value = 77;
  XChangeProperty(d_.get(), w_, pid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  vanish();
  EXPECT_EQ(ReadWindowProperty(d_.get(), gone_, pid, XA_CARDINAL), 0u);
  EXPECT_EQ(WindowClass(d_.get(), gone_), "");
  {
    // The scope ends this trap before the next begins; a trap holds a process-wide lock, and two
    // at once on this thread would deadlock.
    ErrorTrap trap(d_.get());
    EXPECT_FALSE(trap.Failed());
    // Xlib just queues this request; the sync in Failed() brings its error back.
    XMapWindow(d_.get(), gone_);
    EXPECT_TRUE(trap.Failed()) << "the trap sees the failed request";
  }
  {
    ErrorTrap trap(d_.get());
    EXPECT_FALSE(trap.Failed()) << "a new trap starts clean";
  }
  // The connection still works after the trapped errors.
  EXPECT_NE(XInternAtom(d_.get(), "KELO_TEST_PROPERTY", False), static_cast<Atom>(None));
}

}  // namespace
}  // namespace x11
