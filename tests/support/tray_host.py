#!/usr/bin/env python3
"""A status-bar host for tests: owns org.kde.StatusNotifierWatcher on the
session bus (DBUS_SESSION_BUS_ADDRESS), so that a program's status item
registers with it, and reads and clicks that item's menu over D-Bus.

Prints one JSON object per line on standard output:
  {"event": "ready"}                       the watcher name is ours
  {"event": "registered", "bus": B, "path": P}
  {"event": "error", "message": M}         then exits 1

Takes one command per line on standard input and answers each with one line:
  props          the item's properties: {"IconName": ..., "Title": ..., ...}
  layout         the menu: {"id", "label", "visible", "enabled", "toggle-type",
                 "toggle-state", "type", "children": [...]}, with the
                 defaults of the menu protocol filled in
  click ID       sends the "clicked" event to item ID: {"ok": true}
Any failure answers {"error": M}. Ends when standard input closes.
"""

import json
import os
import sys
import threading
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TIMEOUT_MS = 5000

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

out_lock = threading.Lock()
items = []  # (bus, path), newest last
items_lock = threading.Lock()


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service.startswith("/"):
            bus, obj = sender, service
        else:
            bus, obj = service, "/StatusNotifierItem"
        with items_lock:
            items.append((bus, obj))
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (bus + obj,)))
        emit({"event": "registered", "bus": bus, "path": obj})
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        with items_lock:
            return GLib.Variant("as", [b + p for b, p in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def current():
    with items_lock:
        if not items:
            raise RuntimeError("no item has registered")
        return items[-1]


def call(conn, bus, path, iface, method, args, reply):
    return conn.call_sync(bus, path, iface, method, args, GLib.VariantType(reply),
                          Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()


def props(conn):
    bus, path = current()
    (values,) = call(conn, bus, path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", (ITEM,)), "(a{sv})")
    return {k: (v if isinstance(v, (str, int, bool, float)) else str(v))
            for k, v in values.items()}


def node(raw):
    ident, p, children = raw
    return {
        "id": ident,
        "label": p.get("label", ""),
        "visible": p.get("visible", True),
        "enabled": p.get("enabled", True),
        "type": p.get("type", "standard"),
        "toggle-type": p.get("toggle-type", ""),
        "toggle-state": p.get("toggle-state", -1),
        "children": [node(c) for c in children],
    }


def layout(conn):
    bus, _ = current()
    menu = props(conn)["Menu"]
    _, raw = call(conn, bus, menu, MENU, "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return node(raw)


def click(conn, ident):
    bus, _ = current()
    menu = props(conn)["Menu"]
    call(conn, bus, menu, MENU, "Event",
         GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), int(time.time()))), "()")
    return {"ok": True}


def commands(conn, loop):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "props":
                emit(props(conn))
            elif words[0] == "layout":
                emit(layout(conn))
            elif words[0] == "click" and len(words) == 2:
                emit(click(conn, int(words[1])))
            else:
                emit({"error": "unknown command " + line.strip()})
        except Exception as e:  # every failure is an answer, never a hang
            emit({"error": str(e)})
    GLib.idle_add(loop.quit)


def main():
    loop = GLib.MainLoop()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)

    def acquired(*_):
        emit({"event": "ready"})
        threading.Thread(target=commands, args=(conn, loop), daemon=True).start()

    def lost(*_):
        emit({"event": "error", "message": WATCHER + " is owned by another program"})
        os._exit(1)

    Gio.bus_own_name_on_connection(conn, WATCHER, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
