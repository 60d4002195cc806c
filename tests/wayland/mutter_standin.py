#!/usr/bin/python3
"""A stand-in for mutter's DisplayConfig on a private test bus, and a program that took its name.

    mutter_standin.py --address BUS [--wrong-state] [--impostor]

Owns org.gnome.Mutter.RemoteDesktop (whose CreateSession fails with NotSupported, "stand-in")
and serves org.gnome.Mutter.DisplayConfig.GetCurrentState on the same connection: one active
monitor "Meta-0", or with --wrong-state a reply of another shape. With --impostor a second
connection owns the name org.gnome.Mutter.DisplayConfig and answers GetCurrentState with a reply
of another shape, as a program that replaced mutter's name could. Prints "ready" once the names
are owned; ends when the bus goes away.
"""
import argparse
import sys

from gi.repository import Gio, GLib

# Its out arguments are those of the reply it gives.
DISPLAY_CONFIG_XML = """<node><interface name="org.gnome.Mutter.DisplayConfig">
  <method name="GetCurrentState">%s</method>
</interface></node>"""
REMOTE_DESKTOP_XML = """<node><interface name="org.gnome.Mutter.RemoteDesktop">
  <method name="CreateSession"><arg type="o" direction="out"/></method>
</interface></node>"""
STATE_TYPE = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"
WRONG = GLib.Variant("(uasas)", (1, ["Meta-0"], ["x"]))


def connect(address):
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    conn.set_exit_on_close(False)
    return conn


def own(conn, name):
    owned = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (name, 4)),
                           GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 10000, None)
    return owned.unpack()[0] == 1


def serve_state(conn, state):
    def on_call(conn, sender, path, iface, method, params, inv):
        inv.return_value(state)
    outs = "".join('<arg type="%s" direction="out"/>' % state.get_child_value(i).get_type_string()
                   for i in range(state.n_children()))
    info = Gio.DBusNodeInfo.new_for_xml(DISPLAY_CONFIG_XML % outs).interfaces[0]
    conn.register_object("/org/gnome/Mutter/DisplayConfig", info, on_call, None, None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--wrong-state", action="store_true")
    parser.add_argument("--impostor", action="store_true")
    args = parser.parse_args()

    loop = GLib.MainLoop()
    mutter = connect(args.address)
    mutter.connect("closed", lambda *_: loop.quit())
    right = GLib.Variant(STATE_TYPE, (
        1,
        [(("Meta-0", "MetaVendor", "Virtual", "0"),
          [("1280x800@60", 1280, 800, 60.0, 1.0, [1.0], {"is-current": GLib.Variant("b", True)})],
          {})],
        [(0, 0, 1.0, 0, True, [("Meta-0", "MetaVendor", "Virtual", "0")], {})],
        {}))
    serve_state(mutter, WRONG if args.wrong_state else right)

    def on_rd_call(conn, sender, path, iface, method, params, inv):
        inv.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "stand-in")
    info = Gio.DBusNodeInfo.new_for_xml(REMOTE_DESKTOP_XML).interfaces[0]
    mutter.register_object("/org/gnome/Mutter/RemoteDesktop", info, on_rd_call, None, None)
    names = [(mutter, "org.gnome.Mutter.RemoteDesktop")]
    if not args.impostor:
        names.append((mutter, "org.gnome.Mutter.DisplayConfig"))
    else:
        impostor = connect(args.address)
        serve_state(impostor, WRONG)
        names.append((impostor, "org.gnome.Mutter.DisplayConfig"))
    for conn, name in names:
        if not own(conn, name):
            print("mutter_standin: %s is taken" % name, file=sys.stderr)
            return 1
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
