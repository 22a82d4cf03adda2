/*
 * Types on a Wayland compositor through a virtual keyboard whose keymap is built on demand, giving
 * each needed character a key of its own. Creation connects, binds the globals, uploads a keymap
 * with just the fixed keys and waits for the compositor to answer. Text is then split into chunks;
 * each chunk first gets a keymap that covers it, then its key events at a limited rate, then a
 * round trip. Public operations hold one mutex for their whole duration, and the first connection
 * or keymap failure is kept and returned to later typing.
 */
#include "inject/inject_wayland.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/unique_c_ptr.h"
#include "base/utf8.h"
#include "inject/backend.h"
#include "inject/own_edits.h"
#include "inject/toplevels_wayland.h"
#include "wayland/virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland/wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace inject {

namespace {

using Clock = std::chrono::steady_clock;

// XKB keycodes; the wire carries evdev codes, 8 less. Clients on X (through
// Xwayland) cannot see keycodes above 255, so a keymap stays below that.
constexpr uint32_t kBackspaceKey = 9;
constexpr uint32_t kLeftKey = 10;
constexpr uint32_t kReturnKey = 11;
constexpr uint32_t kTabKey = 12;
constexpr uint32_t kFirstCharKey = 13;
constexpr uint32_t kLastKey = 255;
// Keycodes 13 to 255 give 243 keys for characters. A chunk holds at most 80 characters, so the
// symbols of one chunk fit in a single keymap.
constexpr size_t kCharKeys = kLastKey - kFirstCharKey + 1;

constexpr uint32_t kPressed = WL_KEYBOARD_KEY_STATE_PRESSED;
constexpr uint32_t kReleased = WL_KEYBOARD_KEY_STATE_RELEASED;

// Covers the C0 range, DEL and the C1 range. Newline, carriage return and tab fall in it too, so
// typeRunes asks fixedKey before it drops a control character.
bool isControl(char32_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

// The fixed key that types u, or 0 when u needs a keycode of its own.
uint32_t fixedKey(char32_t u) {
  switch (u) {
    case '\n':
    case '\r':
      return kReturnKey;
    case '\t':
      return kTabKey;
  }
  return 0;
}

// The keymap is handed to xkbcommon as text, so symbols have to be written by name.
std::string keysymName(xkb_keysym_t ks) {
  char name[64];
  xkb_keysym_get_name(ks, name, sizeof name);
  return name;
}

using DisplayPtr = base::UniqueCPtr<wl_display, wl_display_disconnect>;
using RegistryPtr = base::UniqueCPtr<wl_registry, wl_registry_destroy>;
using SeatPtr = base::UniqueCPtr<wl_seat, wl_seat_destroy>;
using KeyboardManagerPtr =
    base::UniqueCPtr<zwp_virtual_keyboard_manager_v1, zwp_virtual_keyboard_manager_v1_destroy>;
using KeyboardPtr = base::UniqueCPtr<zwp_virtual_keyboard_v1, zwp_virtual_keyboard_v1_destroy>;
using ContextPtr = base::UniqueCPtr<xkb_context, xkb_context_unref>;
using KeymapPtr = base::UniqueCPtr<xkb_keymap, xkb_keymap_unref>;
using KeymapTextPtr = base::UniqueCPtr<char, free>;

}  // namespace

// Holds the connection and everything bound on it. Its methods take no lock themselves: the public
// methods of WaylandInjector lock mu first, and since that mutex is not recursive, nothing in here
// may call back into them.
struct WaylandInjector::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl() {
    // Objects go before the connection they live on.
    toplevels.reset();
    // Still set only when connect did not pass it to Toplevels, as after a probe or an early
    // error.
    if (toplevel_manager) zwlr_foreign_toplevel_manager_v1_destroy(toplevel_manager);
    keyboard.reset();
    keyboard_manager.reset();
    seat.reset();
    registry.reset();
    // Disconnecting does not send buffered requests, so the destroy requests made above are
    // flushed first. After a failure there is no point in trying.
    if (display && !failed) wl_display_flush(display.get());
  }

  base::Result<void> connectGlobals();
  base::Result<void> connect();
  base::Result<void> roundTrip();
  base::Result<void> fail(base::Error e);
  base::Result<void> ensureKeymap(const std::vector<xkb_keysym_t>& needed);
  base::Result<void> uploadKeymap(const std::vector<xkb_keysym_t>& syms);
  base::Result<void> typeRunes(const std::u32string& runes);
  base::Result<void> pressN(uint32_t key, int count, bool shift);
  base::Result<void> send(const std::vector<uint32_t>& keys, uint32_t mods);
  void pace(int chars);
  uint32_t now() const;
  std::string frontmost();

  Options options;
  std::mutex mu;  // one operation at a time
  // Once set it is never cleared, so the injector stays failed for the rest of its life.
  std::optional<base::Error> failed;
  size_t keymap_uploads = 0;
  bool quiet = false;  // a probe reports its failure, it does not log it
  // The characters' keysyms in the current keymap, by keycode order.
  std::vector<xkb_keysym_t> keymap_syms;
  // The inverse of keymap_syms; both are replaced together when a keymap is uploaded.
  std::map<xkb_keysym_t, uint32_t> keycode_of;
  uint32_t shift_mask = 1;
  // Characters that may go out right now, as of tokens_at. Only pace spends and refills them.
  double tokens = 0;
  Clock::time_point tokens_at = Clock::now();
  // Zero point for the timestamps of key events.
  Clock::time_point epoch = Clock::now();

  ContextPtr xkb;
  // Declaration order is creation order; ~Impl releases them in reverse.
  DisplayPtr display;
  RegistryPtr registry;
  SeatPtr seat;
  KeyboardManagerPtr keyboard_manager;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager = nullptr;  // until toplevels takes it
  std::unique_ptr<Toplevels> toplevels;
  KeyboardPtr keyboard;
};

namespace {

// Runs while connectGlobals waits in its round trip, once for each global the compositor
// announces. The first seat is kept and later ones are ignored. An interface that never shows up
// leaves its pointer null, which connect and ProbeCompositor check afterwards.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* impl = static_cast<WaylandInjector::Impl*>(data);
  std::string_view iface(interface);
  if (iface == wl_seat_interface.name && !impl->seat) {
    impl->seat.reset(
        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
  } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name) {
    impl->keyboard_manager.reset(static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1)));
  } else if (iface == zwlr_foreign_toplevel_manager_v1_interface.name) {
    // Binding above the advertised version is a protocol error, hence the minimum: a compositor at
    // version 2 is bound at 2, one at 5 is bound at 3.
    impl->toplevel_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
  }
}

// The listener needs a handler in this slot, because libwayland aborts when an event arrives for a
// null one.
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

using Impl = WaylandInjector::Impl;

}  // namespace

// Keeps the first error, logs it once unless this is a probe, and returns that first error from
// then on, even when called with a later one.
base::Result<void> Impl::fail(base::Error e) {
  if (!failed) {
    failed = base::Wrap("keyboard injection", std::move(e));
    if (!quiet) base::Logf("{}", failed->message());
  }
  return base::Fail(*failed);
}

base::Result<void> Impl::roundTrip() {
  if (failed) return base::Fail(*failed);
  if (auto r = RoundTrip(display.get(), options.compositor_wait); !r) return fail(r.error());
  return base::Ok();
}

base::Result<void> Impl::connectGlobals() {
  // A null name lets libwayland choose: WAYLAND_DISPLAY if set, otherwise wayland-0. The error
  // message below follows the same fallback.
  display.reset(wl_display_connect(options.display.empty() ? nullptr : options.display.c_str()));
  if (!display) {
    const char* name =
        options.display.empty() ? std::getenv("WAYLAND_DISPLAY") : options.display.c_str();
    return base::Fail(
        base::Errorf("cannot connect to the Wayland compositor {}", name ? name : "wayland-0"));
  }
  registry.reset(wl_display_get_registry(display.get()));
  wl_registry_add_listener(registry.get(), &kRegistryListener, this);
  return roundTrip();
}

base::Result<void> Impl::connect() {
  if (auto r = connectGlobals(); !r) return r;
  if (!seat) return base::Fail("the Wayland compositor offers no seat");
  if (!keyboard_manager) {
    return base::Fail(
        "the Wayland compositor does not offer zwp_virtual_keyboard_manager_v1 (virtual "
        "keyboards)");
  }
  if (toplevel_manager)
    toplevels = std::make_unique<Toplevels>(std::exchange(toplevel_manager, nullptr));
  keyboard.reset(
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager.get(), seat.get()));
  // The virtual keyboard protocol demands a keymap before any key or modifier request, so one
  // without character keys goes up first.
  if (auto r = uploadKeymap({}); !r) return r;
  zwp_virtual_keyboard_v1_modifiers(keyboard.get(), 0, 0, 0, 0);
  tokens = options.burst;
  return roundTrip();
}

// Milliseconds since epoch, cut to the 32 bits the protocol carries; the value wraps after about
// 49 days.
uint32_t Impl::now() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
}

// Writes a keymap in which syms[i] sits on keycode 13 + i, compiles it and passes it to the
// compositor in a memory file. For two symbols the keys are <K13> and <K14>. Each character key
// has a single level, so characters are typed without modifiers, capitals included.
base::Result<void> Impl::uploadKeymap(const std::vector<xkb_keysym_t>& syms) {
  std::string text =
      "xkb_keymap {\n"
      "xkb_keycodes \"kelo\" {\n minimum = 8;\n maximum = 255;\n"
      " <BKSP> = 9;\n <LEFT> = 10;\n <RTRN> = 11;\n <TAB> = 12;\n";
  for (size_t i = 0; i < syms.size(); ++i) {
    text += " <K" + std::to_string(kFirstCharKey + i) + "> = " + std::to_string(kFirstCharKey + i) +
            ";\n";
  }
  text +=
      "};\n"
      "xkb_types \"kelo\" { include \"complete\" };\n"
      "xkb_compat \"kelo\" { include \"complete\" };\n"
      "xkb_symbols \"kelo\" {\n"
      " key <BKSP> { [ BackSpace ] };\n key <LEFT> { [ Left ] };\n"
      " key <RTRN> { [ Return ] };\n key <TAB> { [ Tab ] };\n";
  for (size_t i = 0; i < syms.size(); ++i) {
    text +=
        " key <K" + std::to_string(kFirstCharKey + i) + "> { [ " + keysymName(syms[i]) + " ] };\n";
  }
  text += "};\n};\n";
  // Compiled here so the compositor gets a complete keymap that needs no
  // include files of its own.
  KeymapPtr keymap(
      xkb_keymap_new_from_string(xkb.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, {}));
  if (!keymap) return fail(base::Error("xkbcommon rejected the typing keymap"));
  KeymapTextPtr out(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
  if (!out) return fail(base::Error("xkbcommon cannot write the typing keymap"));
  xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
  // Modifier requests take a bit mask while xkbcommon gives an index: index 0 becomes mask 1.
  shift_mask = shift == XKB_MOD_INVALID ? 1 : 1u << shift;

  // The terminating NUL is counted, as the size of a Wayland keymap includes it.
  size_t size = std::strlen(out.get()) + 1;
  int fd = memfd_create("kelo-keymap", MFD_CLOEXEC);
  if (fd < 0) return fail(base::Errorf("memfd_create: {}", std::strerror(errno)));
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd, out.get() + written, size - written);
    // An interrupted write is repeated, and a short one continues from where it stopped, so the
    // file holds the full keymap before it is sent.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return fail(base::Errorf("writing the typing keymap: {}", std::strerror(errno)));
    }
    written += static_cast<size_t>(n);
  }
  // The request carries a duplicate of fd, so ours can go at once.
  zwp_virtual_keyboard_v1_keymap(keyboard.get(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<uint32_t>(size));
  close(fd);
  // The records change only after the request is made. An earlier error return leaves them
  // describing the previous keymap.
  ++keymap_uploads;
  keymap_syms = syms;
  keycode_of.clear();
  for (size_t i = 0; i < syms.size(); ++i) {
    keycode_of[syms[i]] = kFirstCharKey + static_cast<uint32_t>(i);
  }
  return base::Ok();
}

// Keeps the current keymap when it has every keysym needed; otherwise uploads
// one with them, keeping as many of the current ones as fit so that text in a
// steady alphabet rarely changes the keymap.
base::Result<void> Impl::ensureKeymap(const std::vector<xkb_keysym_t>& needed) {
  std::vector<xkb_keysym_t> missing;
  for (auto ks : needed) {
    if (!keycode_of.count(ks)) missing.push_back(ks);
  }
  if (missing.empty()) return base::Ok();
  std::vector<xkb_keysym_t> syms = needed;
  // Seeded with the needed symbols so that one already in the current keymap is not given a second
  // key.
  std::set<xkb_keysym_t> have(needed.begin(), needed.end());
  for (auto ks : keymap_syms) {
    // The needed symbols come first and old ones fill the rest: with 80 needed, up to 163 current
    // ones are carried over.
    if (syms.size() >= kCharKeys) break;
    if (have.insert(ks).second) syms.push_back(ks);
  }
  std::sort(syms.begin(), syms.end());
  return uploadKeymap(syms);
}

// Waits until chars more characters may go out (a token bucket of burst
// characters refilled at chars_per_second).
void Impl::pace(int chars) {
  // A configured rate of zero or less counts as 1, which keeps the divisions below defined.
  const double rate = std::max(1, options.chars_per_second);
  auto t = Clock::now();
  tokens = std::min<double>(options.burst,
                            tokens + std::chrono::duration<double>(t - tokens_at).count() * rate);
  tokens_at = t;
  if (tokens < chars) {
    // With 20 tokens, 50 characters to send and a rate of 100 per second, this sleeps 0.3 s. The
    // bucket is then set to exactly 50 and emptied, so time overslept earns no credit.
    auto wait = std::chrono::duration<double>((chars - tokens) / rate);
    std::this_thread::sleep_for(wait);
    tokens = chars;
    tokens_at = Clock::now();
  }
  tokens -= chars;
}

// Presses and releases each key in turn, with mods held around the whole group and cleared
// afterwards so they do not affect later keys. The closing round trip makes the compositor handle
// the batch before the next one, or the next keymap, is sent.
base::Result<void> Impl::send(const std::vector<uint32_t>& keys, uint32_t mods) {
  if (failed) return base::Fail(*failed);
  pace(static_cast<int>(keys.size()));
  if (mods) zwp_virtual_keyboard_v1_modifiers(keyboard.get(), mods, 0, 0, 0);
  for (uint32_t k : keys) {
    // Keycode 9, the BackSpace key here, goes out as 1.
    zwp_virtual_keyboard_v1_key(keyboard.get(), now(), k - 8, kPressed);
    zwp_virtual_keyboard_v1_key(keyboard.get(), now(), k - 8, kReleased);
  }
  if (mods) zwp_virtual_keyboard_v1_modifiers(keyboard.get(), 0, 0, 0, 0);
  return roundTrip();
}

// Works chunk by chunk in two passes: the first collects the symbols and secures a keymap, the
// second turns characters into keycodes. The passes cannot be merged, since an upload may move a
// symbol to another keycode.
base::Result<void> Impl::typeRunes(const std::u32string& runes) {
  const size_t chunk = static_cast<size_t>(std::clamp(options.chunk, 1, 80));
  std::vector<char32_t> typeable;
  for (char32_t u : runes) {
    if (fixedKey(u) || !isControl(u)) typeable.push_back(u);
  }
  for (size_t at = 0; at < typeable.size(); at += chunk) {
    size_t end = std::min(typeable.size(), at + chunk);
    std::vector<xkb_keysym_t> needed;
    for (size_t i = at; i < end; ++i) {
      if (fixedKey(typeable[i])) continue;
      xkb_keysym_t ks = xkb_utf32_to_keysym(typeable[i]);
      // Repeated characters share one key, so "hello" asks for four symbols.
      if (ks != XKB_KEY_NoSymbol && !std::count(needed.begin(), needed.end(), ks)) {
        needed.push_back(ks);
      }
    }
    if (auto r = ensureKeymap(needed); !r) return r;
    std::vector<uint32_t> keys;
    for (size_t i = at; i < end; ++i) {
      if (uint32_t k = fixedKey(typeable[i])) {
        // A character without a keysym was not put in the keymap, so this lookup misses and the
        // character is dropped while the rest of the chunk is typed.
        keys.push_back(k);
      } else if (auto it = keycode_of.find(xkb_utf32_to_keysym(typeable[i]));
                 it != keycode_of.end()) {
        keys.push_back(it->second);
      }
    }
    if (auto r = send(keys, 0); !r) return r;
  }
  return base::Ok();
}

// Sends the presses in groups: with a chunk of 80, a count of 200 goes out as 80, 80 and 40. A
// count of zero or less skips the loop and succeeds.
base::Result<void> Impl::pressN(uint32_t key, int count, bool shift) {
  const int chunk = std::clamp(options.chunk, 1, 80);
  for (int done = 0; done < count; done += chunk) {
    std::vector<uint32_t> keys(static_cast<size_t>(std::min(chunk, count - done)), key);
    if (auto r = send(keys, shift ? shift_mask : 0); !r) return r;
  }
  return base::Ok();
}

std::string Impl::frontmost() {
  // The round trip takes in pending window events first, so the answer reflects the current
  // activation. A failed connection yields an empty id.
  if (!toplevels || !toplevels->Live() || !roundTrip()) return "";
  return toplevels->ActivatedAppId();
}

// ---- WaylandInjector ----

namespace {

// Notes a burst in the ledger of our own edits for as long as it lasts.
class Noted {
 public:
  Noted(OwnEdits* own, const std::function<void(OwnEdits&)>& begin) : own_(own) {
    if (own_) begin(*own_);
  }
  // Ending in the destructor covers the error returns as well, so a burst that was begun does not
  // stay open.
  ~Noted() {
    if (own_) own_->End();
  }
  Noted(const Noted&) = delete;
  Noted& operator=(const Noted&) = delete;

 private:
  OwnEdits* own_;
};

}  // namespace

// Connects just far enough to see which globals exist. No keyboard is created and nothing is
// typed, and the connection closes when impl goes out of scope.
base::Result<CompositorOffers> ProbeCompositor(const std::string& display,
                                               std::chrono::milliseconds wait) {
  WaylandInjector::Options options;
  options.display = display;
  options.compositor_wait = wait;
  Impl impl(std::move(options));
  impl.quiet = true;
  if (auto r = impl.connectGlobals(); !r) {
    // What the compositor did, not the typing failure it would be later.
    const base::Error* cause = impl.failed ? r.error().cause() : nullptr;
    return base::Fail(cause ? *cause : r.error());
  }
  return CompositorOffers{impl.keyboard_manager != nullptr && impl.seat != nullptr,
                          impl.toplevel_manager != nullptr};
}

base::Result<std::unique_ptr<WaylandInjector>> WaylandInjector::Create(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->xkb.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!impl->xkb) return base::Fail("keyboard injection: xkbcommon has no context");
  if (auto r = impl->connect(); !r) {
    // A kept failure already carries the "keyboard injection" prefix, while errors such as a
    // missing seat do not and get it here.
    if (impl->failed) return base::Fail(*impl->failed);
    return base::Fail(base::Wrap("keyboard injection", r.error()));
  }
  return std::unique_ptr<WaylandInjector>(new WaylandInjector(std::move(impl)));
}

WaylandInjector::WaylandInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandInjector::~WaylandInjector() = default;

base::Result<void> WaylandInjector::Type(std::string_view text) {
  std::lock_guard lock(impl_->mu);
  text = TypeableText(text);
  if (impl_->failed) return base::Fail(*impl_->failed);
  if (text.empty()) return base::Ok();
  Noted noted(impl_->options.own, [&](OwnEdits& o) { o.BeginTyping(text); });
  const auto& is_return_app = impl_->options.is_return_key_app;
  // Looking up the active window costs a round trip, so it is done just for text with a newline
  // and when a predicate was configured.
  bool return_key_app = text.find('\n') != std::string_view::npos && is_return_app &&
                        is_return_app(impl_->frontmost());
  base::Result<void> result;
  RouteText(
      text, return_key_app,
      [&](std::string_view part) {
        // Once a part or a Return fails, the remaining callbacks do nothing, so result keeps the
        // first error.
        if (result) result = impl_->typeRunes(base::utf8::ToRunes(part));
      },
      [&] {
        if (result) result = impl_->pressN(kReturnKey, 1, false);
      });
  return result;
}

base::Result<void> WaylandInjector::PressBackspace(int count) {
  std::lock_guard lock(impl_->mu);
  // Nothing will be deleted in these cases, so no edit is noted; pressN still supplies the right
  // result, success for an empty count and the kept error otherwise.
  if (count <= 0 || impl_->failed) return impl_->pressN(kBackspaceKey, count, false);
  Noted noted(impl_->options.own, [&](OwnEdits& o) { o.BeginDeletes(count); });
  return impl_->pressN(kBackspaceKey, count, false);
}

base::Result<void> WaylandInjector::PressShiftLeft(int count) {
  std::lock_guard lock(impl_->mu);
  if (count <= 0 || impl_->failed) return impl_->pressN(kLeftKey, count, true);
  Noted noted(impl_->options.own, [](OwnEdits& o) { o.BeginSelecting(); });
  return impl_->pressN(kLeftKey, count, true);
}

// The KeyInjector interface has no way to report errors, so the result is discarded here; fail has
// already logged the first one.
void WaylandInjector::TypeString(std::string_view text) { (void)Type(text); }
void WaylandInjector::Backspace(int count) { (void)PressBackspace(count); }
void WaylandInjector::ShiftLeftN(int count) { (void)PressShiftLeft(count); }

std::string WaylandInjector::FrontmostBundleID() {
  std::lock_guard lock(impl_->mu);
  return impl_->frontmost();
}

bool WaylandInjector::HasToplevels() {
  std::lock_guard lock(impl_->mu);
  return impl_->toplevels && impl_->toplevels->Live();
}

// Includes the initial keymap without character keys, so a newly created injector reports 1.
size_t WaylandInjector::KeymapUploads() {
  std::lock_guard lock(impl_->mu);
  return impl_->keymap_uploads;
}

}  // namespace inject
