#!/usr/bin/python3
# A window whose focused element misbehaves, for the accessibility tests:
# "readonly TEXT" focuses a non-editable entry holding TEXT, "password TEXT"
# an entry that hides its text TEXT, "button" focuses
# a push button, "filtered TEXT" an entry holding TEXT that silently drops
# every insertion containing "!" (as input filters do). Prints "ready" once
# the window is active and the element has the focus, then runs until stdin
# closes.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk

kind = sys.argv[1]
win = Gtk.Window(title="kelo-ax-" + kind)
if kind == "readonly":
    widget = Gtk.Entry()
    widget.set_text(sys.argv[2])
    widget.set_editable(False)
elif kind == "password":
    widget = Gtk.Entry()
    widget.set_text(sys.argv[2])
    widget.set_visibility(False)
elif kind == "filtered":
    widget = Gtk.Entry()
    widget.set_text(sys.argv[2])

    def drop_bangs(entry, text, length, position):
        if "!" in text:
            entry.stop_emission_by_name("insert-text")

    widget.connect("insert-text", drop_bangs)
else:
    widget = Gtk.Button(label="Press")
widget.set_can_focus(True)
win.add(widget)
win.connect("destroy", Gtk.main_quit)
announced = False


def check(*_):
    global announced
    if not announced and win.is_active() and widget.has_focus():
        announced = True
        if kind in ("filtered", "password"):
            widget.set_position(-1)  # focus selected it all; the caret goes to the end
        print("ready", flush=True)
    return not announced


win.connect("notify::is-active", check)
win.show_all()
widget.grab_focus()
win.present()
GLib.timeout_add(50, check)
GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *_: Gtk.main_quit())
Gtk.main()
