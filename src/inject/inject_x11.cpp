#include "inject/inject_x11.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/unique_c_ptr.h"
#include "base/utf8.h"
#include "x11/display.h"
#include "x11/error_trap.h"
#include "x11/keymap.h"
#include "x11/ledger.h"

namespace inject {

namespace {

using Ledger = x11::SyntheticLedger;

bool isControl(char32_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

// The keysym that stands for a printable character: Latin-1 keysyms are the
// code points themselves, everything else uses the Unicode keysym range.
KeySym charKeysym(char32_t u) {
  if ((u >= 0x20 && u <= 0x7E) || (u >= 0xA0 && u <= 0xFF)) return u;
  return 0x01000000 | u;
}

// Legacy keysyms (EuroSign, dead keys aside) name characters too; comparing in
// one form lets a keymap's EuroSign serve for "€".
KeySym normalise(KeySym ks) {
  uint32_t u = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
  if (u == 0 || isControl(u)) return ks;
  return charKeysym(u);
}

KeySym keysymForChar(char32_t u) {
  switch (u) {
    case '\n':
    case '\r':
      return XK_Return;
    case '\t':
      return XK_Tab;
  }
  if (isControl(u)) return NoSymbol;  // not text; a keyboard has no key for it
  return charKeysym(u);
}

int levelFor(XkbKeyTypePtr type, unsigned mods) {
  mods &= type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& e = type->map[i];
    if (e.active && e.mods.mask == mods) return e.level;
  }
  return 0;
}

}  // namespace

struct X11Injector::Impl {
  // A key that selects a level: Shift, ISO_Level3_Shift (AltGr), ISO_Level5_Shift.
  struct LevelKey {
    int keycode = 0;
    unsigned mask = 0;  // the real modifiers its press sets
  };
  struct KeyPos {
    int keycode = 0;
    unsigned with = 0;  // bit i: hold level_keys_[i]
  };
  struct Spare {
    int keycode = 0;
    KeySym sym = NoSymbol;  // what it is mapped to now, NoSymbol when restored
    // Its own symbols and their layout, put back on restore; original is
    // empty for a keycode that had no symbols, any other is borrowed (see
    // borrowable).
    std::vector<KeySym> original;
    unsigned char kt_index[XkbNumKbdGroups] = {};
    unsigned char group_info = 0, width = 0;
    std::chrono::steady_clock::time_point pressed_at{};  // when a press of it was last posted
    uint64_t last_use = 0;  // a use counter, for least-recently-used reuse
    bool dirty = false;     // sym changed here, not yet sent to the server
  };

  Impl(Options options, x11::DisplayPtr display);
  ~Impl();

  // Native layer; each call is one burst.
  void typeUTF8(std::string_view text);
  void backspaceN(int count);
  void shiftLeftN(int count);
  void pressReturn();
  std::string frontmostBundleID();
  size_t remapped();

  // All of the following run with mu_ held.
  void beginBurst();
  void endBurst();
  void loadKeymap();
  void drainEvents();
  bool borrowable(int kc) const;
  Spare borrow(int kc) const;
  void clearHeldModifiers();
  bool keyFor(KeySym sym, KeyPos* out);
  const KeyPos* ownKey(KeySym sym) const;
  Spare* mappedSpare(KeySym sym);
  void planSpares(const std::vector<KeySym>& upcoming, size_t chunk_len);
  void writeMappings();
  void restoreAll();
  void tap(const KeyPos& k);
  void holdLevelKeys(unsigned with);
  void buildCharMap();
  void restoreLoop();
  bool waitForTarget();
  bool targetStopped();
  void waitWhileStopped();

  Options options_;
  Atom wm_protocols_ = None, net_wm_ping_ = None, net_wm_pid_ = None;
  long ping_token_ = 0;
  std::mutex mu_;
  x11::DisplayPtr display_;  // guarded by mu_, like everything below but the channel
  x11::KeyboardDescPtr xkb_;
  bool map_stale_ = true;
  bool charmap_stale_ = true;  // own_ was built from an older keymap
  int xkb_event_ = 0;
  int group_ = -1;
  unsigned locked_mods_ = ~0u;
  std::unordered_map<KeySym, KeyPos> own_;  // normalised keysym → key and level
  std::bitset<256> modifier_keys_;
  std::vector<LevelKey> level_keys_;  // at most one each of Shift, Level3, Level5
  unsigned held_ = 0;                 // level keys we hold down, as in KeyPos::with
  int shift_index_ = -1;              // Shift's place in level_keys_
  std::vector<Spare> spares_;
  uint64_t uses_ = 0;
  size_t keymap_changes_ = 0;
  Window target_ = 0;  // the active window of the last burst
  std::chrono::steady_clock::time_point last_burst_end_{};
  // Presses posted before this went to the server at least reuse_wait ago.
  std::chrono::steady_clock::time_point safe_before_{};
  bool relock_caps_ = false;
  // A restore put off because the target had not read our presses yet.
  std::chrono::steady_clock::time_point restore_after_{};

  base::Channel<int> kick_{1};  // a burst left spare keycodes mapped
  base::Context stop_ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::thread restorer_;
};

base::Result<std::unique_ptr<X11Injector>> X11Injector::Create(Options options) {
  auto d = x11::OpenDisplay(options.display);
  if (!d) return base::Fail(base::Wrap("keyboard injection", d.error()));
  int event, error, major, minor;
  if (!XTestQueryExtension(d->get(), &event, &error, &major, &minor)) {
    return base::Fail("keyboard injection: the X server has no XTEST");
  }
  int opcode, xkb_event, xkb_error, xmaj = XkbMajorVersion, xmin = XkbMinorVersion;
  if (!XkbQueryExtension(d->get(), &opcode, &xkb_event, &xkb_error, &xmaj, &xmin)) {
    return base::Fail("keyboard injection: the X server has no XKB");
  }
  XkbSelectEvents(d->get(), XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                  XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
  // Ping replies come back to the root window (see waitForTarget).
  XSelectInput(d->get(), DefaultRootWindow(d->get()), SubstructureNotifyMask);
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*d));
  impl->xkb_event_ = xkb_event;
  impl->wm_protocols_ = XInternAtom(impl->display_.get(), "WM_PROTOCOLS", False);
  impl->net_wm_ping_ = XInternAtom(impl->display_.get(), "_NET_WM_PING", False);
  impl->net_wm_pid_ = XInternAtom(impl->display_.get(), "_NET_WM_PID", False);
  return std::unique_ptr<X11Injector>(new X11Injector(std::move(impl)));
}

X11Injector::X11Injector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Injector::~X11Injector() = default;

X11Injector::Impl::Impl(Options options, x11::DisplayPtr display)
    : options_(std::move(options)), display_(std::move(display)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
  restorer_ = std::thread([this] { restoreLoop(); });
}

X11Injector::Impl::~Impl() {
  stop_();
  restorer_.join();
  std::lock_guard<std::mutex> l(mu_);
  restoreAll();
  XSync(display_.get(), False);
}

// ---- operations ----

void X11Injector::TypeString(std::string_view text) {
  text = TypeableText(text);
  if (text.empty()) return;
  // The active window only matters for text with newlines.
  const auto& is_return_app = impl_->options_.is_return_key_app;
  bool return_key_app = text.find('\n') != std::string_view::npos && is_return_app &&
                        is_return_app(impl_->frontmostBundleID());
  RouteText(
      text, return_key_app, [this](std::string_view part) { impl_->typeUTF8(part); },
      [this] { impl_->pressReturn(); });
}

void X11Injector::Backspace(int count) { impl_->backspaceN(count); }
void X11Injector::ShiftLeftN(int count) { impl_->shiftLeftN(count); }
std::string X11Injector::FrontmostBundleID() { return impl_->frontmostBundleID(); }
size_t X11Injector::RemappedKeys() { return impl_->remapped(); }
size_t X11Injector::KeymapChanges() {
  std::lock_guard<std::mutex> l(impl_->mu_);
  return impl_->keymap_changes_;
}
void X11Injector::RestoreNow() {
  std::lock_guard<std::mutex> l(impl_->mu_);
  impl_->restoreAll();
  XSync(impl_->display_.get(), False);
}

size_t X11Injector::Impl::remapped() {
  std::lock_guard<std::mutex> l(mu_);
  return std::count_if(spares_.begin(), spares_.end(),
                       [](const Spare& s) { return s.sym != NoSymbol; });
}

// ---- native layer ----

void X11Injector::Impl::typeUTF8(std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  beginBurst();
  std::vector<KeySym> syms;  // the whole text's, so spare keycodes can be planned ahead
  std::vector<size_t> ends;  // where each chunk ends in syms
  for (std::string_view chunk : SplitChunks(text)) {
    for (char32_t r : base::utf8::ToRunes(chunk)) {
      if (KeySym ks = keysymForChar(r); ks != NoSymbol) syms.push_back(ks);
    }
    ends.push_back(syms.size());
  }
  std::vector<KeyPos> keys;
  size_t start = 0;
  for (size_t end : ends) {
    // A chunk's symbols are all mapped before any of its keys is pressed, so
    // a wait for a free spare keycode never falls inside an emoji sequence.
    bool missing = false;
    for (size_t i = start; i < end; ++i) missing |= !ownKey(syms[i]) && !mappedSpare(syms[i]);
    if (missing) {
      planSpares(std::vector<KeySym>(syms.begin() + static_cast<std::ptrdiff_t>(start), syms.end()),
                 end - start);
    }
    keys.clear();
    for (size_t i = start; i < end; ++i) {
      KeyPos k;
      if (keyFor(syms[i], &k)) keys.push_back(k);
    }
    for (const KeyPos& k : keys) tap(k);
    start = end;
  }
  endBurst();
}

void X11Injector::Impl::backspaceN(int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> l(mu_);
  beginBurst();
  KeyPos k;
  if (keyFor(XK_BackSpace, &k)) {
    k.with = 0;
    for (int i = 0; i < count; ++i) tap(k);
  }
  endBurst();
}

void X11Injector::Impl::shiftLeftN(int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> l(mu_);
  beginBurst();
  KeyPos k;
  if (shift_index_ >= 0 && keyFor(XK_Left, &k)) {
    k.with = 1u << shift_index_;
    for (int i = 0; i < count; ++i) tap(k);
  }
  endBurst();
}

void X11Injector::Impl::pressReturn() {
  std::lock_guard<std::mutex> l(mu_);
  beginBurst();
  KeyPos k;
  if (keyFor(XK_Return, &k)) {
    k.with = 0;
    tap(k);
  }
  endBurst();
}

std::string X11Injector::Impl::frontmostBundleID() {
  std::lock_guard<std::mutex> l(mu_);
  Display* d = display_.get();
  return x11::WindowClass(d, x11::ActiveWindow(d));
}

// ---- bursts ----

void X11Injector::Impl::beginBurst() {
  Display* d = display_.get();
  drainEvents();
  if (Window w = x11::ActiveWindow(d); w != 0) target_ = w;
  XkbStateRec st{};
  XkbGetState(d, XkbUseCoreKbd, &st);
  if (std::chrono::steady_clock::now() - last_burst_end_ >= options_.reuse_wait) {
    safe_before_ = last_burst_end_;
  }
  // Toolkits apply Caps Lock to symbols on their own, so it is off while we type.
  relock_caps_ = (st.locked_mods & LockMask) != 0;
  if (relock_caps_) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  st.locked_mods &= ~LockMask;
  if (map_stale_ || !xkb_) loadKeymap();
  if (xkb_ && (charmap_stale_ || st.group != group_ || st.locked_mods != locked_mods_)) {
    group_ = st.group;
    locked_mods_ = st.locked_mods;
    buildCharMap();
    charmap_stale_ = false;
  }
  clearHeldModifiers();
  if (st.latched_mods != 0) XkbLatchModifiers(d, XkbUseCoreKbd, st.latched_mods, 0);
}

// Which key, at which level, types each symbol in the current group. Fewer
// modifiers win, then lower keycodes. Keypad symbols never stand for
// characters: in a terminal's keypad-application mode they send escape
// sequences instead.
void X11Injector::Impl::buildCharMap() {
  own_.clear();
  const unsigned n = static_cast<unsigned>(level_keys_.size());
  std::vector<unsigned> combos;
  for (unsigned c = 0; c < (1u << n); ++c) combos.push_back(c);
  std::stable_sort(combos.begin(), combos.end(),
                   [](unsigned a, unsigned b) { return std::popcount(a) < std::popcount(b); });
  for (unsigned with : combos) {
    unsigned mods = locked_mods_;
    for (unsigned i = 0; i < n; ++i) {
      if (with & (1u << i)) mods |= level_keys_[i].mask;
    }
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      int groups = XkbKeyNumGroups(xkb_, kc);
      if (groups == 0 || modifier_keys_.test(kc)) continue;
      bool ours = std::any_of(spares_.begin(), spares_.end(),
                              [kc](const Spare& s) { return s.keycode == kc; });
      if (ours) continue;
      int g = group_ < groups ? group_ : group_ % groups;
      int level = levelFor(XkbKeyKeyType(xkb_, kc, g), mods);
      if (level >= XkbKeyGroupWidth(xkb_, kc, g)) continue;
      KeySym ks = XkbKeySymEntry(xkb_, kc, level, g);
      if (ks == NoSymbol || IsKeypadKey(ks) || IsPrivateKeypadKey(ks)) continue;
      // A level that does something besides typing (switching groups, say).
      if (XkbKeyHasActions(xkb_, kc) &&
          XkbKeyActionEntry(xkb_, kc, level, g)->type != XkbSA_NoAction) {
        continue;
      }
      own_.emplace(normalise(ks), KeyPos{kc, with});
    }
  }
}

void X11Injector::Impl::endBurst() {
  holdLevelKeys(0);
  if (relock_caps_) XkbLockModifiers(display_.get(), XkbUseCoreKbd, LockMask, LockMask);
  XFlush(display_.get());
  last_burst_end_ = std::chrono::steady_clock::now();
  bool mapped =
      std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.sym != NoSymbol; });
  if (mapped) kick_.TrySend(0);
}

void X11Injector::Impl::drainEvents() {
  Display* d = display_.get();
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    // A new keyboard (setxkbmap) or a changed map: look the keys up again.
    if (ev.type == MappingNotify || ev.type == xkb_event_) map_stale_ = true;
  }
}

// Keys that may be borrowed besides empty keycodes: those whose symbols are
// all media and launch keys (XF86...) that do nothing in the server itself and
// that nobody presses while dictating. Volume, brightness and power keys stay
// as they are, and so do F13-F24, which the push-to-talk key may be.
bool X11Injector::Impl::borrowable(int kc) const {
  if (modifier_keys_.test(kc) || xkb_->map->modmap[kc] != 0) return false;
  if (XkbKeyNumSyms(xkb_, kc) == 0) return false;
  if (XkbKeyHasActions(xkb_, kc)) {
    for (int i = 0; i < XkbKeyNumActions(xkb_, kc); ++i) {
      if (XkbKeyActionsPtr(xkb_, kc)[i].type != XkbSA_NoAction) return false;
    }
  }
  static const KeySym kept[] = {
      XF86XK_AudioLowerVolume, XF86XK_AudioMute,       XF86XK_AudioRaiseVolume,
      XF86XK_AudioMicMute,     XF86XK_MonBrightnessUp, XF86XK_MonBrightnessDown,
      XF86XK_KbdLightOnOff,    XF86XK_KbdBrightnessUp, XF86XK_KbdBrightnessDown,
      XF86XK_PowerOff,         XF86XK_Sleep,           XF86XK_Suspend,
      XF86XK_Hibernate,        XF86XK_WakeUp,          XF86XK_ScreenSaver,
      XF86XK_TouchpadToggle,   XF86XK_TouchpadOn,      XF86XK_TouchpadOff,
      XF86XK_Display,          XF86XK_Standby,
  };
  bool any = false;
  for (int i = 0; i < XkbKeyNumSyms(xkb_, kc); ++i) {
    KeySym ks = XkbKeySymsPtr(xkb_, kc)[i];
    if (ks == NoSymbol) continue;
    if ((ks & ~0xFFul) != 0x1008FF00ul) return false;
    if (std::find(std::begin(kept), std::end(kept), ks) != std::end(kept)) return false;
    any = true;
  }
  return any;
}

X11Injector::Impl::Spare X11Injector::Impl::borrow(int kc) const {
  Spare s;
  s.keycode = kc;
  const KeySym* syms = XkbKeySymsPtr(xkb_, kc);
  const int n = XkbKeyNumSyms(xkb_, kc);
  s.original.assign(syms, syms + n);
  const XkbSymMapRec& m = xkb_->map->key_sym_map[kc];
  std::copy(std::begin(m.kt_index), std::end(m.kt_index), s.kt_index);
  s.group_info = m.group_info;
  s.width = m.width;
  return s;
}

void X11Injector::Impl::loadKeymap() {
  Display* d = display_.get();
  map_stale_ = false;
  charmap_stale_ = true;
  xkb_.reset(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbKeyActionsMask,
                       XkbUseCoreKbd));
  level_keys_.clear();
  shift_index_ = -1;
  if (!xkb_) return;
  modifier_keys_ = x11::ModifierKeycodes(xkb_.get());
  // Spare keycodes: those without symbols, and borrowed ones. Ours keep their
  // place while they carry our symbol; a new keymap (setxkbmap) may have
  // replaced it, and then the key is looked at afresh.
  for (Spare& s : spares_) {
    if (s.sym != NoSymbol &&
        (XkbKeyNumSyms(xkb_, s.keycode) == 0 || XkbKeySymEntry(xkb_, s.keycode, 0, 0) != s.sym)) {
      s.sym = NoSymbol;
    }
  }
  std::erase_if(spares_, [&](const Spare& s) {
    return s.sym == NoSymbol && (!s.original.empty() || XkbKeyNumSyms(xkb_, s.keycode) != 0);
  });
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    bool known = std::any_of(spares_.begin(), spares_.end(),
                             [kc](const Spare& s) { return s.keycode == kc; });
    if (known) continue;
    if (XkbKeyNumSyms(xkb_, kc) == 0 || borrowable(kc)) {
      spares_.push_back(borrow(kc));
    }
  }
  if (spares_.empty()) {
    // A keymap with nothing to spare: borrow the highest plain keys.
    for (int kc = xkb_->max_key_code; kc > xkb_->min_key_code && spares_.size() < 4; --kc) {
      if (modifier_keys_.test(kc) || XkbKeyHasActions(xkb_, kc)) continue;
      spares_.push_back(borrow(kc));
    }
  }
  // Empty keycodes are taken first, so short texts leave every key as it
  // was; then from the top, so the block that one mapping request covers
  // stays small.
  std::sort(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) {
    if (a.original.empty() != b.original.empty()) return a.original.empty();
    return a.keycode > b.keycode;
  });

  // The level keys, found by their symbols: on most European layouts AltGr
  // reaches the modifier map only through its action. A key in the modifier
  // map itself is preferred, so the key the user holds (Right Alt) is not.
  struct Found {
    LevelKey key;
    bool direct = false;
  };
  std::optional<Found> found[3];  // Shift, Level3, Level5
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    if (XkbKeyNumGroups(xkb_, kc) == 0) continue;
    KeySym ks = XkbKeySymEntry(xkb_, kc, 0, 0);
    int kind = ks == XK_Shift_L || ks == XK_Shift_R ? 0
               : ks == XK_ISO_Level3_Shift          ? 1
               : ks == XK_ISO_Level5_Shift          ? 2
                                                    : -1;
    if (kind < 0) continue;
    unsigned modmap = xkb_->map->modmap[kc];
    unsigned mask = modmap;
    if (XkbKeyHasActions(xkb_, kc)) {
      const XkbAction* act = XkbKeyActionEntry(xkb_, kc, 0, 0);
      if (act->type == XkbSA_SetMods) {
        mask = (act->mods.flags & XkbSA_UseModMapMods) ? modmap : act->mods.mask;
      }
    }
    if (mask == 0) continue;
    Found f{{kc, mask}, (modmap & mask) != 0};
    auto& slot = found[kind];
    if (!slot || (f.direct && !slot->direct) ||
        (kind == 0 && ks == XK_Shift_L && slot->direct == f.direct)) {
      slot = f;
    }
  }
  for (int kind = 0; kind < 3; ++kind) {
    if (!found[kind]) continue;
    if (kind == 0) shift_index_ = static_cast<int>(level_keys_.size());
    level_keys_.push_back(found[kind]->key);
  }
}

// Releases every modifier key that is down (the push-to-talk key among them),
// so the target sees plain keys.
void X11Injector::Impl::clearHeldModifiers() {
  Display* d = display_.get();
  char down[32];
  XQueryKeymap(d, down);
  for (int kc = 8; kc < 256; ++kc) {
    if ((down[kc / 8] & (1 << (kc % 8))) == 0 || !modifier_keys_.test(kc)) continue;
    // Released, not pressed again afterwards: the user still holds the key,
    // and a press of ours could outlive their release.
    x11::Synthetic().Note(kc, Ledger::Kind::Release);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
  }
}

const X11Injector::Impl::KeyPos* X11Injector::Impl::ownKey(KeySym sym) const {
  auto it = own_.find(sym);
  return it == own_.end() ? nullptr : &it->second;
}

X11Injector::Impl::Spare* X11Injector::Impl::mappedSpare(KeySym sym) {
  for (Spare& s : spares_) {
    if (s.sym == sym) return &s;
  }
  return nullptr;
}

bool X11Injector::Impl::keyFor(KeySym sym, KeyPos* out) {
  if (const KeyPos* k = ownKey(sym)) {
    *out = *k;
    return true;
  }
  Spare* s = mappedSpare(sym);
  if (!s) planSpares({sym}, 1);  // a single key (BackSpace, Return) missing from the keymap
  if (!s && !(s = mappedSpare(sym))) return false;
  s->last_use = ++uses_;
  s->pressed_at = std::chrono::steady_clock::now();
  *out = KeyPos{s->keycode, 0};
  return true;
}

// Maps as many of the upcoming symbols as the spare keycodes hold, in one
// mapping change: every change makes each client (the window manager too)
// re-read the keymap. The first chunk_len symbols are about to be pressed.
void X11Injector::Impl::planSpares(const std::vector<KeySym>& upcoming, size_t chunk_len) {
  std::vector<KeySym> want;  // distinct symbols without a key, in order of use
  std::vector<KeySym> keep;  // symbols of spares that are still to be typed
  for (size_t i = 0; i < upcoming.size() && want.size() < spares_.size(); ++i) {
    KeySym ks = upcoming[i];
    if (ownKey(ks)) continue;
    if (mappedSpare(ks)) {
      keep.push_back(ks);
    } else if (std::find(want.begin(), want.end(), ks) == want.end()) {
      want.push_back(ks);
    }
  }
  if (want.empty()) return;
  auto in = [](const std::vector<KeySym>& v, KeySym ks) {
    return std::find(v.begin(), v.end(), ks) != v.end();
  };
  const std::vector<KeySym> chunk(
      upcoming.begin(),
      upcoming.begin() + static_cast<std::ptrdiff_t>(std::min(chunk_len, upcoming.size())));
  // Free spares first, then those whose symbol is not needed again, least
  // recently used first; when that is not enough for the chunk at hand, any
  // spare not holding one of the chunk's own symbols.
  std::vector<Spare*> slots;
  for (Spare& s : spares_) {
    if (s.sym == NoSymbol) slots.push_back(&s);
  }
  std::vector<Spare*> used;
  for (Spare& s : spares_) {
    if (s.sym != NoSymbol && !in(keep, s.sym)) used.push_back(&s);
  }
  std::sort(used.begin(), used.end(), [](Spare* a, Spare* b) { return a->last_use < b->last_use; });
  slots.insert(slots.end(), used.begin(), used.end());
  size_t chunk_missing = 0;
  for (KeySym ks : want) chunk_missing += in(chunk, ks);
  if (slots.size() < chunk_missing) {
    for (Spare& s : spares_) {
      if (s.sym != NoSymbol && in(keep, s.sym) && !in(chunk, s.sym)) slots.push_back(&s);
    }
  }
  const size_t n = std::min(want.size(), slots.size());
  bool recent = false;
  for (size_t i = 0; i < n; ++i) {
    recent |= slots[i]->sym != NoSymbol && slots[i]->pressed_at > safe_before_;
  }
  if (recent) {
    // The target looks symbols up when it reads the presses, so a keycode
    // gets a new symbol only once the target has read the old presses.
    // A toolkit may answer the ping before it has looked the keys up (GTK
    // after a long stop did), so the wait follows the answer too.
    if (!waitForTarget()) waitWhileStopped();
    std::this_thread::sleep_for(options_.reuse_wait);
    safe_before_ = std::chrono::steady_clock::now();
  }
  for (size_t i = 0; i < n; ++i) {
    slots[i]->sym = want[i];
    slots[i]->dirty = true;
  }
  writeMappings();
}

// Sends every changed spare in one request: XKB sets the symbols of a range
// of keycodes at once, and the keys between the spares go along unchanged.
void X11Injector::Impl::writeMappings() {
  Display* d = display_.get();
  int first = 0, last = 0;
  for (Spare& s : spares_) {
    if (!s.dirty) continue;
    s.dirty = false;
    if (!xkb_) continue;
    XkbSymMapPtr m = &xkb_->map->key_sym_map[s.keycode];
    if (s.sym != NoSymbol) {
      KeySym* syms = XkbResizeKeySyms(xkb_.get(), s.keycode, 1);
      if (!syms) {
        s.sym = NoSymbol;
        continue;
      }
      m->kt_index[0] = XkbOneLevelIndex;
      m->group_info = XkbSetNumGroups(m->group_info, 1);
      m->width = 1;
      syms[0] = s.sym;
    } else {  // the key gets back what it had
      KeySym* syms = XkbResizeKeySyms(xkb_.get(), s.keycode, static_cast<int>(s.original.size()));
      if (!syms && !s.original.empty()) continue;
      std::copy(s.original.begin(), s.original.end(), syms);
      std::copy(std::begin(s.kt_index), std::end(s.kt_index), m->kt_index);
      m->group_info = s.group_info;
      m->width = s.width;
    }
    if (first == 0 || s.keycode < first) first = s.keycode;
    if (s.keycode > last) last = s.keycode;
  }
  if (first == 0) return;
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = static_cast<KeyCode>(first);
  changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
  XkbChangeMap(d, xkb_.get(), &changes);
  ++keymap_changes_;
}

void X11Injector::Impl::restoreAll() {
  // The mapping request carries every key between the first and the last
  // spare, so it must not write back a keymap that was replaced meanwhile.
  drainEvents();
  if (map_stale_) loadKeymap();
  for (Spare& s : spares_) {
    if (s.sym == NoSymbol) continue;
    s.sym = NoSymbol;
    s.dirty = true;
  }
  writeMappings();
  XFlush(display_.get());
}

// Presses and releases level keys so that exactly those in `with` are down.
void X11Injector::Impl::holdLevelKeys(unsigned with) {
  if (with == held_) return;
  Display* d = display_.get();
  for (size_t i = 0; i < level_keys_.size(); ++i) {
    const unsigned bit = 1u << i;
    if ((held_ & bit) && !(with & bit)) {
      XTestFakeKeyEvent(d, level_keys_[i].keycode, False, CurrentTime);
    }
  }
  for (size_t i = 0; i < level_keys_.size(); ++i) {
    const unsigned bit = 1u << i;
    if (!(held_ & bit) && (with & bit)) {
      x11::Synthetic().Note(level_keys_[i].keycode, Ledger::Kind::Press);
      XTestFakeKeyEvent(d, level_keys_[i].keycode, True, CurrentTime);
    }
  }
  held_ = with;
}

void X11Injector::Impl::tap(const KeyPos& k) {
  Display* d = display_.get();
  holdLevelKeys(k.with);
  x11::Synthetic().Note(k.keycode, Ledger::Kind::Press);
  XTestFakeKeyEvent(d, k.keycode, True, CurrentTime);
  XTestFakeKeyEvent(d, k.keycode, False, CurrentTime);
}

// Waits until the target window's client has read every event sent so far:
// after a sync, the server has delivered our key presses, and a client that
// answers _NET_WM_PING (GTK, Qt, most toolkits) answers it only after reading
// the events queued before it. False when the window does not answer pings or
// does not answer in time; the caller falls back to waiting.
bool X11Injector::Impl::waitForTarget() {
  Display* d = display_.get();
  Window w = target_;
  if (w == 0) return false;
  bool pings = false;
  {
    x11::ErrorTrap trap(d);
    Atom* raw = nullptr;
    int n = 0;
    const Status ok = XGetWMProtocols(d, w, &raw, &n);
    auto protocols = base::AdoptC<XFree>(raw);
    if (ok && protocols) {
      pings = std::find(raw, raw + n, net_wm_ping_) != raw + n;
    }
  }
  if (!pings) return false;
  XSync(d, False);
  const long token = ++ping_token_;
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = w;
  ping.xclient.message_type = wm_protocols_;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
  ping.xclient.data.l[1] = token;
  ping.xclient.data.l[2] = static_cast<long>(w);
  {
    x11::ErrorTrap trap(d);
    XSendEvent(d, w, False, NoEventMask, &ping);
    if (trap.Failed()) return false;
  }
  const auto until = std::chrono::steady_clock::now() + options_.target_wait;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == wm_protocols_ &&
          static_cast<Atom>(ev.xclient.data.l[0]) == net_wm_ping_ &&
          ev.xclient.data.l[1] == token) {
        return true;
      }
      if (ev.type == MappingNotify || ev.type == xkb_event_) map_stale_ = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// Whether the target's process is stopped (a debugger, SIGSTOP, a suspended
// job): it reads nothing until it runs again. Known only for a local process
// that names itself in _NET_WM_PID.
bool X11Injector::Impl::targetStopped() {
  if (target_ == 0) return false;
  unsigned long pid = x11::ReadWindowProperty(display_.get(), target_, net_wm_pid_, XA_CARDINAL);
  if (pid == 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto paren = line.rfind(')');  // the command name may hold spaces and parentheses
  if (paren == std::string::npos || paren + 2 >= line.size()) return false;
  char state = line[paren + 2];
  return state == 'T' || state == 't';
}

void X11Injector::Impl::waitWhileStopped() {
  const auto until = std::chrono::steady_clock::now() + options_.target_wait;
  while (targetStopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void X11Injector::Impl::restoreLoop() {
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> due;
    {
      std::lock_guard<std::mutex> l(mu_);
      bool mapped = std::any_of(spares_.begin(), spares_.end(),
                                [](const Spare& s) { return s.sym != NoSymbol; });
      if (mapped) due = std::max(last_burst_end_ + options_.restore_delay, restore_after_);
    }
    auto now = std::chrono::steady_clock::now();
    if (due && *due <= now) {
      std::lock_guard<std::mutex> l(mu_);
      // A burst may have run since due was read.
      now = std::chrono::steady_clock::now();
      if (last_burst_end_ + options_.restore_delay <= now && restore_after_ <= now) {
        if (!waitForTarget() && targetStopped()) {
          // It has not read our presses yet; a restored keycode would reach
          // it as nothing.
          restore_after_ = now + options_.restore_delay;
        } else if (last_burst_end_ + options_.restore_delay <= std::chrono::steady_clock::now()) {
          restoreAll();
        }
      }
      continue;
    }
    bool stop = false;
    base::Select sel;
    sel.Receive(kick_, [](std::optional<int>) {}).Done(stop_ctx_, [&] { stop = true; });
    if (due) sel.After(*due - now, [] {});
    sel.Wait();
    if (stop) return;
  }
}

}  // namespace inject
