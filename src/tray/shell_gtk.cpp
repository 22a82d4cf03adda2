#include "tray/shell_gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/unique_c_ptr.h"
#include "base/utf8.h"
#include "tray/shell_module.h"

namespace tray {
namespace {

namespace fs = std::filesystem;

void releaseMenu(GtkWidget* w) {
  gtk_widget_destroy(w);
  g_object_unref(w);
}

// GTK and D-Bus take only valid UTF-8; a stray byte becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  if (base::utf8::Valid(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    auto [r, n] = base::utf8::Decode(s);
    base::utf8::Append(out, r);
    s.remove_prefix(n);
  }
  return out;
}

// Whether an XEmbed system tray owns its selection on the default screen.
bool hasXEmbedTray() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// AppIndicator falls back to an XEmbed tray icon when no StatusNotifierWatcher
// runs. With no XEmbed tray either, that icon has nowhere to go, and the
// library's fallback then crashes now and again (a read through a stale
// pointer from its fallback timer). Ours falls back only when a tray exists.
GtkStatusIcon* (*parentFallback)(AppIndicator*) = nullptr;
void (*parentUnfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

GtkStatusIcon* fallbackToATray(AppIndicator* self) {
  return parentFallback != nullptr && hasXEmbedTray() ? parentFallback(self) : nullptr;
}

void unfallbackIfFallen(AppIndicator* self, GtkStatusIcon* icon) {
  if (icon != nullptr && parentUnfallback != nullptr) parentUnfallback(self, icon);
}

GType indicatorType() {
  static const GType type = [] {
    GTypeQuery q;
    g_type_query(APP_INDICATOR_TYPE, &q);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "KeloIndicator", q.class_size,
        [](gpointer klass, gpointer) {
          auto* k = APP_INDICATOR_CLASS(klass);
          parentFallback = k->fallback;
          parentUnfallback = k->unfallback;
          k->fallback = fallbackToATray;
          k->unfallback = unfallbackIfFallen;
        },
        q.instance_size, nullptr, static_cast<GTypeFlags>(0));
  }();
  return type;
}

using HostWatch = std::function<void(bool)>;

void reportNoHost(const std::string& why, const HostWatch& watch) {
  if (hasXEmbedTray()) {
    if (watch) watch(true);
    return;
  }
  if (watch) watch(false);
  base::Logf(
      "[lifecycle] tray: no status-bar host on this desktop ({}, and no system tray on the "
      "display): the menu cannot be shown; sign-in and account messages are in this log only",
      why);
}

// Asks the session bus whether a StatusNotifierWatcher runs; nothing in here
// waits, and nothing refers to the shell, which may be gone by the answer.
void checkHost(HostWatch watch) {
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<HostWatch> watch(static_cast<HostWatch*>(data));
        GError* raw = nullptr;
        auto bus = base::AdoptC<g_object_unref>(g_bus_get_finish(res, &raw));
        auto err = base::AdoptC<g_error_free>(raw);
        if (!bus) {
          reportNoHost(std::string("no session bus: ") + (err ? err->message : "unknown error"),
                       *watch);
          return;
        }
        g_dbus_connection_call(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            [](GObject* src, GAsyncResult* r, gpointer data) {
              std::unique_ptr<HostWatch> watch(static_cast<HostWatch*>(data));
              GError* callErr = nullptr;
              auto reply = base::AdoptC<g_variant_unref>(
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), r, &callErr));
              auto e = base::AdoptC<g_error_free>(callErr);
              gboolean owned = FALSE;
              if (reply) g_variant_get(reply.get(), "(b)", &owned);
              if (!owned) {
                reportNoHost("no StatusNotifierWatcher on the session bus", *watch);
              } else if (*watch) {
                (*watch)(true);
              }
            },
            watch.release());
      },
      new HostWatch(std::move(watch)));
}

class GtkShell final : public MenuShell {
 public:
  GtkShell() : main_(std::this_thread::get_id()) {}

  ~GtkShell() override {
    clicks_.Close();
    indicator_.reset();
    menu_.reset();
  }

  base::Result<void> init() {
    menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    fs::path icons = IconDir();
    if (icons.empty()) {
      base::LogLine(
          "[lifecycle] tray: the icon images were not found (share/kelo/icons beside the "
          "program); the panel shows a placeholder");
    }
    // The indicator asks for the session bus without waiting; when the
    // watcher's answer comes before the bus, it registers with no connection
    // (a GIO critical, and no icon). Connected here first, the bus is ready
    // by the time the indicator asks. Without a bus the indicator says so.
    GError* busErr = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busErr));
    if (busErr != nullptr) g_error_free(busErr);
    indicator_.reset(APP_INDICATOR(g_object_new(
        indicatorType(), "id", "kelo", "category", "ApplicationStatus", "icon-name",
        iconName_.c_str(), "icon-theme-path", icons.empty() ? nullptr : icons.c_str(), nullptr)));
    if (!indicator_) return base::Fail(base::Errorf("status menu: cannot create the indicator"));
    app_indicator_set_title(indicator_.get(), "Kelo");
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator_.get(), "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->onHost_) shell->onHost_(connected || hasXEmbedTray());
                       base::LogLine(connected ? "[lifecycle] tray: status-bar host connected"
                                               : "[lifecycle] tray: status-bar host gone: the "
                                                 "menu cannot be shown until one returns");
                     }),
                     this);
    return {};
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    bool run;
    {
      std::lock_guard l(hand_->mu);
      run = hand_->open = !hand_->quitAsked;
    }
    std::thread ready;
    if (run) {
      checkHost(onHost_);
      if (onReady) ready = std::thread(std::move(onReady));
      gtk_main();
    }
    {
      std::lock_guard l(hand_->mu);
      hand_->open = false;
      for (Call* c : hand_->calls) c->done = true;  // dropped: the loop is gone
      hand_->calls.clear();
      hand_->cv.notify_all();
    }
    clicks_.Close();
    if (ready.joinable()) ready.join();
    if (onExit) onExit();
  }

  void WatchHost(const std::function<void(bool present)>& f) override { onHost_ = f; }
  std::function<void(bool)> onHost_;  // set before Run, then only read

  void SetIcon(Icon icon, bool symbolic) override {
    std::string name(IconName(icon));
    if (symbolic) name += "-symbolic";
    onMain([&] {
      iconName_ = name;
      app_indicator_set_icon_full(indicator_.get(), name.c_str(), tooltip_.c_str());
    });
  }

  // AppIndicator has no tooltip of its own: panels show the item's title, and
  // screen readers the icon's description, which says the same whichever of
  // the two changed last.
  void SetTooltip(std::string_view text) override {
    std::string t = validUTF8(text);
    onMain([&] {
      tooltip_ = t;
      app_indicator_set_title(indicator_.get(), t.c_str());
      app_indicator_set_icon_full(indicator_.get(), iconName_.c_str(), t.c_str());
    });
  }

  ItemId AddItem(std::string_view title, std::string_view tooltip) override {
    ItemId id = -1;
    onMain([&] {
      GtkWidget* w = gtk_menu_item_new_with_label("");
      id = addEntry(w, false);
      apply(id, ItemState{std::string(title), std::string(tooltip)});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), w);
    });
    return id;
  }

  ItemId AddCheckItem(std::string_view title, std::string_view tooltip) override {
    ItemId id = -1;
    onMain([&] {
      GtkWidget* w = gtk_check_menu_item_new_with_label("");
      id = addEntry(w, true);
      apply(id, ItemState{std::string(title), std::string(tooltip)});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), w);
    });
    return id;
  }

  // Sub-items are the choices of their menu, so each can carry a check mark.
  ItemId AddSubItem(ItemId parent, std::string_view title, std::string_view tooltip) override {
    ItemId id = -1;
    onMain([&] {
      Entry* p = entry(parent);
      if (p == nullptr) return;
      if (p->submenu == nullptr) {
        p->submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(p->widget), p->submenu);
      }
      GtkWidget* w = gtk_check_menu_item_new_with_label("");
      id = addEntry(w, true);
      apply(id, ItemState{std::string(title), std::string(tooltip)});
      gtk_menu_shell_append(GTK_MENU_SHELL(p->submenu), w);
    });
    return id;
  }

  void AddSeparator() override {
    onMain([&] {
      GtkWidget* w = gtk_separator_menu_item_new();
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), w);
    });
  }

  void UpdateItem(ItemId item, const ItemState& state) override {
    onMain([&] { apply(item, state); });
  }

  void Hide(ItemId item) override {
    onMain([&] {
      if (Entry* e = entry(item)) gtk_widget_hide(e->widget);
    });
  }

  void Show(ItemId item) override {
    onMain([&] {
      if (Entry* e = entry(item)) gtk_widget_show(e->widget);
    });
  }

  bool WaitClick(ItemId item) override { return clicks_.Wait(item); }

  void Quit() override {
    {
      std::lock_guard l(hand_->mu);
      hand_->quitAsked = true;
    }
    onMain([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  struct Entry {
    GtkShell* shell;
    ItemId id;
    GtkWidget* widget;  // owned by the menu
    GtkWidget* submenu = nullptr;
    bool check;
    bool checked = false;
  };

  // One operation handed to the main thread.
  struct Call {
    std::function<void()> fn;
    bool done = false;
  };

  // The hand-over to the main thread. Shared with the idle callbacks it
  // posts, which may outlive the shell when the loop ends first.
  struct Hand {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Call*> calls;  // guarded by mu
    bool open = false;        // guarded by mu: the loop runs and takes calls
    bool quitAsked = false;   // guarded by mu
  };

  // Runs fn on the main thread and returns once it has run there, or at once
  // when the loop is not running (then fn does not run).
  void onMain(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == main_) {
      fn();
      return;
    }
    // Our own reference: the shell may go once the loop has ended.
    std::shared_ptr<Hand> hand = hand_;
    Call c{fn};
    std::unique_lock l(hand->mu);
    if (!hand->open) return;
    hand->calls.push_back(&c);
    // Always queued: g_main_context_invoke would run it right here whenever
    // the loop is between two turns.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain, new std::shared_ptr<Hand>(hand),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Hand>*>(p); });
    hand->cv.wait(l, [&] { return c.done; });
  }

  static gboolean drain(gpointer data) {
    Hand& h = **static_cast<std::shared_ptr<Hand>*>(data);
    std::unique_lock l(h.mu);
    while (!h.calls.empty()) {
      Call* c = h.calls.front();
      h.calls.pop_front();
      l.unlock();
      c->fn();
      l.lock();
      c->done = true;
      h.cv.notify_all();
    }
    return G_SOURCE_REMOVE;
  }

  // The calls below run on the main thread.

  ItemId addEntry(GtkWidget* w, bool check) {
    auto id = static_cast<ItemId>(entries_.size());
    entries_.push_back(std::make_unique<Entry>(Entry{this, id, w, nullptr, check}));
    g_signal_connect(w, "activate", G_CALLBACK(&GtkShell::onActivate), entries_.back().get());
    gtk_widget_show(w);
    return id;
  }

  Entry* entry(ItemId id) {
    if (id < 0 || id >= static_cast<ItemId>(entries_.size())) return nullptr;
    return entries_[id].get();
  }

  void apply(ItemId id, const ItemState& st) {
    Entry* e = entry(id);
    if (e == nullptr) return;
    std::string title = validUTF8(st.Title);
    gtk_menu_item_set_label(GTK_MENU_ITEM(e->widget), title.c_str());
    std::string tip = validUTF8(st.Tooltip);
    gtk_widget_set_tooltip_text(e->widget, tip.empty() ? nullptr : tip.c_str());
    gtk_widget_set_sensitive(e->widget, st.Disabled ? FALSE : TRUE);
    if (e->check) {
      e->checked = st.Checked;
      setMark(e);
    }
  }

  // GTK activates a check item whose mark is set; that is no click.
  void setMark(Entry* e) {
    bool was = applying_;
    applying_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e->widget), e->checked ? TRUE : FALSE);
    applying_ = was;
  }

  static void onActivate(GtkMenuItem*, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    if (e->shell->applying_) return;
    // A check item turns its mark over by itself; the mark changes only by
    // an update, so put it back.
    if (e->check) e->shell->setMark(e);
    e->shell->clicks_.Deliver(e->id);
  }

  const std::thread::id main_;
  base::UniqueCPtr<GtkWidget, releaseMenu> menu_;
  base::UniqueCPtr<GDBusConnection, g_object_unref> bus_;
  base::UniqueCPtr<AppIndicator, g_object_unref> indicator_;
  std::vector<std::unique_ptr<Entry>> entries_;  // main thread only
  std::string tooltip_;                          // main thread only
  std::string iconName_ = "kelo-idle-symbolic";  // main thread only
  bool applying_ = false;                        // main thread only: a mark is being set
  ClickQueues clicks_;
  const std::shared_ptr<Hand> hand_ = std::make_shared<Hand>();
};

}  // namespace

base::Result<std::unique_ptr<MenuShell>> NewGtkShell() {
  // Before GTK starts: its bridge would share libatspi's connection.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The menu never draws with OpenGL, but GDK on X11 sets up GLX when it
  // opens the display, which maps the GL driver (with Mesa's software one,
  // LLVM: some 50 MB). Read only here; the programs we start keep the
  // caller's setting.
  const char* gl = std::getenv("GDK_GL");
  const std::optional<std::string> callerGL = gl != nullptr ? std::optional(gl) : std::nullopt;
  ::setenv("GDK_GL", "disable", 1);
  const bool started = gtk_init_check(nullptr, nullptr);
  if (callerGL) {
    ::setenv("GDK_GL", callerGL->c_str(), 1);
  } else {
    ::unsetenv("GDK_GL");
  }
  if (!started) {
    const char* display = std::getenv("DISPLAY");
    return base::Fail(base::Errorf("status menu: cannot open the display {}",
                                   display != nullptr && *display != '\0'
                                       ? std::string("\"") + display + "\""
                                       : std::string("(DISPLAY is not set)")));
  }
  auto shell = std::make_unique<GtkShell>();
  if (auto st = shell->init(); !st) return base::Fail(st.error());
  return std::unique_ptr<MenuShell>(std::move(shell));
}

}  // namespace tray
