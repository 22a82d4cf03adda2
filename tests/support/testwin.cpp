// kelo-testwin: a GTK 3 window with a single-line entry and a multi-line text
// view, for tests that type into or edit a real application. It reports its
// contents over stdin/stdout so tests have an oracle independent of both the
// keyboard and the accessibility paths.
//
// Protocol: one command per line on stdin, one answer line on stdout. Strings
// travel as JSON string literals.
//   entry | view            -> the text, JSON-quoted
//   set-entry JSON | set-view JSON -> ok
//   focus-entry | focus-view      -> ok
//   activate                      -> "active" once the window has focus, or "inactive" after 3 s
//   xid                           -> the X window id, decimal
// Unsolicited: "ready" once the window is mapped. EOF on stdin quits.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

GtkWidget* gWindow;
GtkWidget* gEntry;
GtkWidget* gView;
int gActivateWaiters = 0;
guint gActivateTimer = 0;

void reply(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string viewText() {
  GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(gView));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buf, &a, &b);
  gchar* s = gtk_text_buffer_get_text(buf, &a, &b, FALSE);
  std::string out(s);
  g_free(s);
  return out;
}

void answerActivate(bool active) {
  while (gActivateWaiters > 0) {
    --gActivateWaiters;
    reply(active ? "active" : "inactive");
  }
  if (gActivateTimer) {
    g_source_remove(gActivateTimer);
    gActivateTimer = 0;
  }
}

void onActiveChanged(GObject*, GParamSpec*, gpointer) {
  if (gActivateWaiters > 0 && gtk_window_is_active(GTK_WINDOW(gWindow))) answerActivate(true);
}

gboolean onActivateTimeout(gpointer) {
  gActivateTimer = 0;
  answerActivate(gtk_window_is_active(GTK_WINDOW(gWindow)));
  return G_SOURCE_REMOVE;
}

void handle(const std::string& line) {
  auto sp = line.find(' ');
  std::string cmd = line.substr(0, sp);
  std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  try {
    if (cmd == "entry") {
      reply(nlohmann::json(std::string(gtk_entry_get_text(GTK_ENTRY(gEntry)))).dump());
    } else if (cmd == "view") {
      reply(nlohmann::json(viewText()).dump());
    } else if (cmd == "set-entry") {
      gtk_entry_set_text(GTK_ENTRY(gEntry), nlohmann::json::parse(arg).get<std::string>().c_str());
      gtk_editable_set_position(GTK_EDITABLE(gEntry), -1);
      reply("ok");
    } else if (cmd == "set-view") {
      auto s = nlohmann::json::parse(arg).get<std::string>();
      GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(gView));
      gtk_text_buffer_set_text(buf, s.c_str(), static_cast<gint>(s.size()));
      GtkTextIter end;
      gtk_text_buffer_get_end_iter(buf, &end);
      gtk_text_buffer_place_cursor(buf, &end);
      reply("ok");
    } else if (cmd == "focus-entry") {
      gtk_widget_grab_focus(gEntry);
      gtk_editable_set_position(GTK_EDITABLE(gEntry), -1);
      reply("ok");
    } else if (cmd == "focus-view") {
      gtk_widget_grab_focus(gView);
      reply("ok");
    } else if (cmd == "activate") {
      ++gActivateWaiters;
      gtk_window_present_with_time(GTK_WINDOW(gWindow), GDK_CURRENT_TIME);
      if (gtk_window_is_active(GTK_WINDOW(gWindow))) {
        answerActivate(true);
      } else if (!gActivateTimer) {
        gActivateTimer = g_timeout_add(3000, onActivateTimeout, nullptr);
      }
    } else if (cmd == "xid") {
      reply(std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(gWindow))));
    } else {
      reply("error unknown command");
    }
  } catch (const std::exception& e) {
    reply(std::string("error ") + e.what());
  }
}

gboolean onStdin(GIOChannel* ch, GIOCondition cond, gpointer) {
  if (cond & G_IO_IN) {
    gchar* line = nullptr;
    gsize len = 0;
    GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
    if (st == G_IO_STATUS_NORMAL && line) {
      std::string s(line, len);
      g_free(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      handle(s);
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (st == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer) {
  // GTK on Wayland maps the window twice; the protocol has one "ready".
  static bool ready = false;
  if (!ready) reply("ready");
  ready = true;
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* title = argc > 1 ? argv[1] : "kelo-testwin";
  gWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(gWindow), title);
  gtk_window_set_default_size(GTK_WINDOW(gWindow), 600, 400);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gEntry = gtk_entry_new();
  gView = gtk_text_view_new();
  gtk_box_pack_start(GTK_BOX(box), gEntry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gView, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gWindow), box);
  g_signal_connect(gWindow, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(gWindow, "map-event", G_CALLBACK(onMapped), nullptr);
  g_signal_connect(gWindow, "notify::is-active", G_CALLBACK(onActiveChanged), nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, nullptr);

  gtk_widget_show_all(gWindow);
  gtk_widget_grab_focus(gEntry);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
