#!/usr/bin/python3
"""What a screen reader finds in a program's windows, through the accessibility bus (AT-SPI).

  accessible_window.py dump <application>
      Prints one JSON array: every accessible object of the application (matched by its name),
      depth first, as {"role", "name", "text", "id", "live", "value", "enabled", "showing"}.
  accessible_window.py press <application> <button>
      Performs the first action (a click) of the push button whose page id is <button>, or else
      of the first one with that name.
  accessible_window.py focus <application> <object>
      Moves the keyboard focus to the object whose page id is <object> (a text field, say), for
      the keys typed next.

Run it with the session bus of the program under test in DBUS_SESSION_BUS_ADDRESS. Exit code 0,
or 1 with the reason on standard error when the application or the button is not there.
"""
import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The interface getters of this library version are marked deprecated; their successors are not
# in Debian 12's yet.
warnings.simplefilter("ignore", DeprecationWarning)


def text_of(accessible):
    text = accessible.get_text_iface() if hasattr(accessible, "get_text_iface") else None
    if text is None:
        return ""
    return text.get_text(0, text.get_character_count())


def value_of(accessible):
    value = accessible.get_value_iface() if hasattr(accessible, "get_value_iface") else None
    return None if value is None else value.get_current_value()


def describe(accessible):
    attributes = accessible.get_attributes() or {}
    states = accessible.get_state_set()
    return {
        "role": accessible.get_role_name(),
        "name": accessible.get_name() or "",
        "text": text_of(accessible),
        "id": attributes.get("id", ""),
        "live": attributes.get("live", attributes.get("container-live", "")),
        "value": value_of(accessible),
        "enabled": states.contains(Atspi.StateType.ENABLED),
        "showing": states.contains(Atspi.StateType.SHOWING),
    }


def walk(accessible, found):
    try:
        found.append((accessible, describe(accessible)))
        for index in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(index)
            if child is not None:
                walk(child, found)
    except gi.repository.GLib.Error:
        pass  # an object that went away while we looked


def application(name):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_name() == name:
            return app
    return None


def main(argv):
    if len(argv) < 3 or argv[1] not in ("dump", "press", "focus"):
        print(__doc__, file=sys.stderr)
        return 2
    app = application(argv[2])
    if app is None:
        print("no application named %s on the accessibility bus" % argv[2], file=sys.stderr)
        return 1
    found = []
    walk(app, found)
    if argv[1] == "dump":
        print(json.dumps([description for _, description in found]))
        return 0
    if argv[1] == "focus":
        for accessible, description in found:
            if description["id"] == argv[3] and accessible.get_component_iface() is not None:
                return 0 if accessible.get_component_iface().grab_focus() else 1
        print("no object %s" % argv[3], file=sys.stderr)
        return 1
    buttons = [(a, d) for a, d in found if d["role"] == "push button"]
    for key in ("id", "name"):
        for accessible, description in buttons:
            if description[key] == argv[3]:
                accessible.get_action_iface().do_action(0)
                return 0
    print("no push button %s" % argv[3], file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
