#!/usr/bin/python3
"""The desktop's services that the launcher talks to over the session bus, standing in for a
desktop's own, with a record of what they were told.

  desktop_services.py serve <record>
      Owns org.freedesktop.Notifications on the session bus in DBUS_SESSION_BUS_ADDRESS and
      listens for com.canonical.Unity.LauncherEntry "Update" signals (what a dock reads). Appends
      one JSON object per line to <record>: {"ready": true} once the name is owned, then
      {"notify": {...}} for every notification asked for and {"launcher_entry": {...}} for every
      signal. Each line the test appends to <record>.actions, "<id> <action>", is carried out as a
      player's click: the ActivationToken and ActionInvoked signals for that notification.
      Runs until killed.
  desktop_services.py iconified <application>
      Exit code 0 when the application's window is minimised, as a screen reader sees it through
      the accessibility bus; 1 otherwise.
"""
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""


class Service:
    def __init__(self, record):
        self.record = record
        self.next_id = 1
        self.actions_read = 0
        self.bus = None

    def write(self, entry):
        with open(self.record, "a") as out:
            out.write(json.dumps(entry) + "\n")

    def on_call(self, bus, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
            given = replaces if replaces != 0 else self.next_id
            if replaces == 0:
                self.next_id += 1
            self.write({"notify": {"id": given, "app_name": app, "replaces_id": replaces,
                                   "app_icon": icon, "summary": summary, "body": body,
                                   "actions": actions, "hints": hints,
                                   "expire_timeout": timeout}})
            invocation.return_value(GLib.Variant("(u)", (given,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "quor", "1", "1.2")))
        else:
            invocation.return_value(None)

    def on_launcher_entry(self, bus, sender, path, interface, signal, parameters):
        application, properties = parameters.unpack()
        self.write({"launcher_entry": {"application": application, "path": path,
                                       "properties": properties}})

    def carry_out_clicks(self):
        try:
            with open(self.record + ".actions") as actions:
                actions.seek(self.actions_read)
                for line in actions:
                    if not line.endswith("\n"):
                        break
                    self.actions_read += len(line)
                    notification, action = line.split()
                    identifier = int(notification)
                    self.bus.emit_signal(None, NOTIFICATIONS_PATH, NOTIFICATIONS,
                                         "ActivationToken",
                                         GLib.Variant("(us)", (identifier, "quor-test-token")))
                    self.bus.emit_signal(None, NOTIFICATIONS_PATH, NOTIFICATIONS,
                                         "ActionInvoked",
                                         GLib.Variant("(us)", (identifier, action)))
        except FileNotFoundError:
            pass
        return True

    def serve(self):
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML)
        loop = GLib.MainLoop()

        def on_bus(bus, name):
            self.bus = bus
            bus.register_object(NOTIFICATIONS_PATH, node.interfaces[0], self.on_call)
            bus.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                                 Gio.DBusSignalFlags.NONE, self.on_launcher_entry)

        def on_name(bus, name):
            self.write({"ready": True})

        def on_lost(bus, name):
            self.write({"lost": name})
            loop.quit()

        Gio.bus_own_name(Gio.BusType.SESSION, NOTIFICATIONS, Gio.BusNameOwnerFlags.NONE, on_bus,
                         on_name, on_lost)
        GLib.timeout_add(100, self.carry_out_clicks)
        loop.run()


def iconified(name):
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is None or app.get_name() != name:
            continue
        for window in range(app.get_child_count()):
            frame = app.get_child_at_index(window)
            if frame is not None and frame.get_state_set().contains(Atspi.StateType.ICONIFIED):
                return 0
    return 1


def main(argv):
    if len(argv) == 3 and argv[1] == "serve":
        Service(argv[2]).serve()
        return 0
    if len(argv) == 3 and argv[1] == "iconified":
        return iconified(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
