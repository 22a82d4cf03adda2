// The indicator on X11: an override-redirect window, so no window manager
// frames, places or focuses it, with an empty input shape, so every click
// and key goes to the window beneath. Drawn with plain Xlib: the daemon maps
// no toolkit for it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "indicator/indicator.h"
#include "x11/display.h"
#include "x11/error_trap.h"

namespace indicator {
namespace {

// Xlib's default handler ends the process when a connection breaks, before
// the display's own exit handler (x11::OpenDisplay's) is reached; an
// indicator whose display goes away is dropped instead.
int survive(Display*) { return 0; }

// The font may be null, since init() can find neither of its two.
void freeFont(Display* d, XFontStruct* f) {
  if (f != nullptr) XFreeFont(d, f);
}

// Owns one window, made in Create and kept until destruction; Show and Hide only map and unmap it.
// The last state and level are remembered, so that an Expose can repaint without the caller.
class X11Surface final : public Surface {
 public:
  static base::Result<std::unique_ptr<Surface>> Create() {
    static std::once_flag quiet;
    // The handler belongs to the whole process, so one call serves every surface. It is set before
    // the display is opened.
    std::call_once(quiet, [] { XSetIOErrorHandler(survive); });
    auto d = x11::OpenDisplay("");
    if (!d) return base::Fail(d.error());
    int ev = 0, err = 0;
    // Without it the window would catch the clicks meant for what is under it.
    if (!XShapeQueryExtension(d->get(), &ev, &err)) {
      return base::Fail("the X server has no SHAPE extension");
    }
    std::unique_ptr<X11Surface> s(new X11Surface(std::move(*d)));
    s->init();
    return std::unique_ptr<Surface>(std::move(s));
  }

  // Runs while d_ is still open, as members are destroyed after this body. The checks cover a
  // surface whose init() has not made everything.
  ~X11Surface() override {
    freeFont(d_.get(), font_);
    if (gc_ != nullptr) XFreeGC(d_.get(), gc_);
    if (win_ != 0) XDestroyWindow(d_.get(), win_);
    XFlush(d_.get());
  }

  int Fd() const override { return ConnectionNumber(d_.get()); }

  bool Dispatch() override {
    // XPending counts the events that can be had without waiting, so XNextEvent does not block
    // here.
    while (XPending(d_.get()) > 0) {
      XEvent e;
      XNextEvent(d_.get(), &e);
      // One exposure can come as several events, with count telling how many follow; only the last
      // repaints. Those arriving after Hide are ignored.
      if (e.type == Expose && e.xexpose.count == 0 && mapped_) draw(true);
    }
    return true;
  }

  void Show(State s, float level) override {
    // A new level in the same state is no move: the window stays put and only the bar is redrawn,
    // as when Recording goes from 0.5 to 0.6.
    const bool moved = !mapped_ || s != state_;
    state_ = s;
    level_ = level;
    if (moved) {
      // Follows the focus from one screen to the next at each new state.
      Rect r = Place(focusedScreen());
      // With an empty rectangle the window keeps its place and size. Otherwise w_ and h_ must
      // follow, since draw() lays everything out from them.
      if (r.width > 0) {
        XMoveResizeWindow(d_.get(), win_, r.x, r.y, static_cast<unsigned>(r.width),
                          static_cast<unsigned>(r.height));
        w_ = r.width;
        h_ = r.height;
      }
      // Raised at each new state, because no window manager keeps this window above the others.
      XMapRaised(d_.get(), win_);
      mapped_ = true;
    }
    draw(moved);
    XFlush(d_.get());
  }

  // The window survives for the next Show, which finds mapped_ false and so places and paints it
  // afresh.
  void Hide() override {
    if (!mapped_) return;
    XUnmapWindow(d_.get(), win_);
    mapped_ = false;
    XFlush(d_.get());
  }

 private:
  explicit X11Surface(x11::DisplayPtr d) : d_(std::move(d)) {}

  // Turns a colour such as "#202124" into a pixel value of the default colormap, or white when it
  // cannot be parsed or allocated.
  unsigned long colour(const char* name) {
    Display* d = d_.get();
    XColor c{};
    Colormap map = DefaultColormap(d, DefaultScreen(d));
    if (XParseColor(d, map, name, &c) && XAllocColor(d, map, &c)) return c.pixel;
    return WhitePixel(d, DefaultScreen(d));
  }

  void init() {
    Display* d = d_.get();
    const int screen = DefaultScreen(d);
    root_ = RootWindow(d, screen);
    bg_ = colour("#202124");
    edge_ = colour("#5f6368");
    text_ = colour("#f1f3f4");
    red_ = colour("#e53935");
    amber_ = colour("#f9a825");
    blue_ = colour("#42a5f5");
    track_ = colour("#3c4043");

    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = bg_;
    a.border_pixel = edge_;
    a.save_under = True;
    a.event_mask = ExposureMask;
    // The border width is 0: draw() paints the edge inside the window, so the size from Place is
    // the full size on screen.
    win_ = XCreateWindow(
        d, root_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0, CopyFromParent,
        InputOutput, CopyFromParent,
        CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWSaveUnder | CWEventMask, &a);
    // An empty input region: the pointer passes through to the window below.
    XShapeCombineRectangles(d, win_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);

    // Xlib's struct wants non-const strings. The tests find the window by this resource name.
    XClassHint cls{const_cast<char*>("kelo-indicator"), const_cast<char*>("Kelo")};
    XSetClassHint(d, win_, &cls);
    XStoreName(d, win_, "Kelo");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(d, win_, &hints);
    Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    Atom notification = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    // Format 32 means an array of C longs to Xlib, even where a long has 64 bits; an Atom is one,
    // so its address can be passed directly.
    XChangeProperty(d, win_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&notification), 1);

    gc_ = XCreateGC(d, win_, 0, nullptr);
    // The first font the server has is used. With neither, font_ stays null, the GC keeps its
    // default font and draw() assumes an ascent of 10 and a descent of 3.
    for (const char* name : {"-misc-fixed-bold-r-normal--13-*-*-*-*-*-iso8859-1", "fixed"}) {
      font_ = XLoadQueryFont(d, name);
      if (font_ != nullptr) break;
    }
    if (font_ != nullptr) XSetFont(d, gc_, font_->fid);
    XFlush(d);
  }

  // The monitor that holds the focused window's centre; the primary one, or
  // the whole root, when none does.
  Rect focusedScreen() {
    Display* d = d_.get();
    Rect root{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    // With no active window the point looked up is the middle of the root, so the monitor there is
    // tried before the primary one.
    int cx = root.width / 2, cy = root.height / 2;
    if (unsigned long active = x11::ActiveWindow(d); active != 0) {
      // The window may close between the two questions.
      x11::ErrorTrap trap(d);
      Window child = 0, rootRet = 0;
      int x = 0, y = 0, gx = 0, gy = 0;
      unsigned gw = 0, gh = 0, border = 0, depth = 0;
      // XGetGeometry gives a position relative to the parent, often a window manager's frame, so
      // only the size is used and the origin is translated to the root. An origin at x 1920 and a
      // width of 800 give cx 2320.
      if (XGetGeometry(d, active, &rootRet, &gx, &gy, &gw, &gh, &border, &depth) &&
          XTranslateCoordinates(d, active, root_, 0, 0, &x, &y, &child)) {
        cx = x + static_cast<int>(gw) / 2;
        cy = y + static_cast<int>(gh) / 2;
      }
    }
    int ev = 0, err = 0, n = 0;
    if (!XRRQueryExtension(d, &ev, &err)) return root;
    XRRMonitorInfo* mons = XRRGetMonitors(d, root_, True, &n);
    if (mons == nullptr) return root;
    Rect found, primary;
    for (int i = 0; i < n; ++i) {
      Rect m{mons[i].x, mons[i].y, mons[i].width, mons[i].height};
      if (mons[i].primary && primary.width == 0) primary = m;
      // The far edges are exclusive: between two monitors that meet at x 1920, a centre of 1920
      // belongs to the right one. Width 0 means "not found yet", so the first match wins.
      if (found.width == 0 && cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) {
        found = m;
      }
    }
    if (found.width == 0 && n > 0)
      found =
          primary.width > 0 ? primary : Rect{mons[0].x, mons[0].y, mons[0].width, mons[0].height};
    // Everything taken from mons was copied into found, so the list can go before the return.
    XRRFreeMonitors(mons);
    return found.width > 0 ? found : root;
  }

  unsigned long dot() const {
    switch (state_) {
      case State::Transcribing:
        return amber_;
      case State::Polishing:
        return blue_;
      default:
        return red_;
    }
  }

  // whole: everything, else only the level bar (no flicker at chunk rate).
  void draw(bool whole) {
    Display* d = d_.get();
    // The bar starts where the label does and ends 12 pixels from the right edge. A window 200
    // wide and 40 high gets a bar of 152 at y 31.
    const int barX = 36, barW = std::max(0, w_ - barX - 12), barY = h_ - 9;
    if (whole) {
      XSetForeground(d, gc_, bg_);
      XFillRectangle(d, win_, gc_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
      XSetForeground(d, gc_, edge_);
      // X draws an outline one pixel wider and higher than asked, hence the - 1 to keep the right
      // and bottom edges visible.
      XDrawRectangle(d, win_, gc_, 0, 0, static_cast<unsigned>(w_ - 1),
                     static_cast<unsigned>(h_ - 1));
      const int r = std::min(7, h_ / 3);
      XSetForeground(d, gc_, dot());
      if (state_ == State::Transcribing) {
        // Three dots at x 8, 15 and 22. Angles are in 64ths of a degree, so 360 * 64 is the full
        // circle.
        for (int i = 0; i < 3; ++i)
          XFillArc(d, win_, gc_, 8 + i * 7, h_ / 2 - 2, 5, 5, 0, 360 * 64);
      } else if (state_ == State::Polishing) {
        XSetLineAttributes(d, gc_, 2, LineSolid, CapRound, JoinRound);
        XDrawArc(d, win_, gc_, 20 - r, h_ / 2 - r, 2 * r, 2 * r, 0, 360 * 64);
        // The GC is shared, so the thin line is put back; otherwise the next whole drawing would
        // get a two pixel edge.
        XSetLineAttributes(d, gc_, 0, LineSolid, CapButt, JoinMiter);
      } else {
        XFillArc(d, win_, gc_, 20 - r, h_ / 2 - r, 2 * r, 2 * r, 0, 360 * 64);
      }
      std::string_view label = Label(state_);
      XSetForeground(d, gc_, text_);
      int ascent = font_ != nullptr ? font_->ascent : 10;
      int descent = font_ != nullptr ? font_->descent : 3;
      // Centres the text between ascent and descent, 3 pixels higher while recording to leave room
      // for the bar. Height 40, ascent 11 and descent 2 give 24, or 21 when recording.
      int baseline = (h_ + ascent - descent) / 2 - (state_ == State::Recording ? 3 : 0);
      XDrawString(d, win_, gc_, barX, baseline, label.data(), static_cast<int>(label.size()));
    }
    if (state_ == State::Recording && level_ >= 0 && barW > 0) {
      const int filled = static_cast<int>(static_cast<float>(barW) * level_);
      XSetForeground(d, gc_, track_);
      // The track is painted at full width before the red part, so a falling level needs no
      // clearing: at 0.5 a bar of 152 has 76 red pixels over it.
      XFillRectangle(d, win_, gc_, barX, barY, static_cast<unsigned>(barW), 3);
      XSetForeground(d, gc_, red_);
      if (filled > 0) XFillRectangle(d, win_, gc_, barX, barY, static_cast<unsigned>(filled), 3);
    }
  }

  x11::DisplayPtr d_;
  Window root_ = 0, win_ = 0;
  GC gc_ = nullptr;
  XFontStruct* font_ = nullptr;
  unsigned long bg_ = 0, edge_ = 0, text_ = 0, red_ = 0, amber_ = 0, blue_ = 0, track_ = 0;
  int w_ = kWidth, h_ = kHeight;
  bool mapped_ = false;
  State state_ = State::Idle;
  // Negative means there is no level, and draw() then leaves the bar out.
  float level_ = -1;
};

}  // namespace

// Has the shape of the factory that Indicator takes. It fails when the display cannot be opened or
// lacks the SHAPE extension.
base::Result<std::unique_ptr<Surface>> NewX11Surface() { return X11Surface::Create(); }

}  // namespace indicator
