"""A running copy that hangs after its first answer: holds the application's name on the session
bus, answers the first request for its actions, and leaves every later request unanswered.

Usage: hung_copy.py BUNDLE_ID. Prints "owned" once the name is held.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUNDLE_ID = sys.argv[1]
OBJECT_PATH = "/" + BUNDLE_ID.replace(".", "/").replace("-", "_")
ACTIONS = Gio.DBusNodeInfo.new_for_xml(
    """<node><interface name="org.gtk.Actions">
    <method name="DescribeAll"><arg type="a{s(bgav)}" direction="out"/></method>
    </interface></node>"""
).interfaces[0]

answered = 0
unanswered = []  # kept, so no error reply goes out when they are dropped


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global answered
    if answered == 0:
        invocation.return_value(GLib.Variant("(a{s(bgav)})", ({},)))
    else:
        unanswered.append(invocation)
    answered += 1


def on_bus(connection, name):
    connection.register_object(OBJECT_PATH, ACTIONS, on_call, None, None)


def on_name(connection, name):
    print("owned", flush=True)


Gio.bus_own_name(
    Gio.BusType.SESSION, BUNDLE_ID, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None
)
GLib.MainLoop().run()
