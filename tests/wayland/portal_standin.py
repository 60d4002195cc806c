#!/usr/bin/python3
"""A stand-in for the desktop portal's ScreenCast and RemoteDesktop, on a private test bus.

    portal_standin.py --address BUS [--remote-desktop-version N] [--no-screen-cast]
                      [--cursor-modes MASK] [--answer accept|decline|none|fail]
                      [--grant MASK] [--streams N] [--fail-remote-desktop-session]

Owns org.freedesktop.portal.Desktop and answers as xdg-desktop-portal 1.16 does (ScreenCast
version 4, RemoteDesktop version 1 unless told): each call returns a Request path
(/org/freedesktop/portal/desktop/request/<sender>/<handle_token>) and the answer comes as that
Request's Response signal; a remote-desktop session's sources refuse persist_mode and
restore_token ("Remote desktop sessions cannot persist"); restore tokens are UUIDs, each serves
once and a start with a token it issued answers without a "dialog" whatever --answer says.
The "dialog" of Start answers as --answer says: accept (streams of 1280x800 monitors side by side,
the devices --grant allows of those asked for, a new restore token where the session persists),
decline (response 1), fail (response 2), none (never; the Request may be closed).
--remote-desktop-version 0 leaves RemoteDesktop out; --no-screen-cast leaves both out.
--fail-remote-desktop-session answers 2 to RemoteDesktop.CreateSession (and drops the session), as
GNOME's backend does outside a mutter session.

Prints "ready" once the name is owned. Test hooks on /org/ondix/test, org.ondix.test.PortalStandIn:
Calls() -> a(sa{sv}) (every call so far: "Interface.Method" or "Request.Close"/"Session.Close",
with its options and scalar arguments), SetAnswer(s), CloseSessions() (emits each open session's
Closed). Ends when the bus goes away.
"""
import argparse
import socket
import sys
import uuid

from gi.repository import Gio, GLib

PATH = "/org/freedesktop/portal/desktop"
SC = "org.freedesktop.portal.ScreenCast"
RD = "org.freedesktop.portal.RemoteDesktop"

SC_XML = """
<interface name="org.freedesktop.portal.ScreenCast">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
  <property name="AvailableSourceTypes" type="u" access="read"/>
  <property name="AvailableCursorModes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>"""
RD_XML = """
<interface name="org.freedesktop.portal.RemoteDesktop">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
  <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
  <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>"""
REQUEST_XML = """<node><interface name="org.freedesktop.portal.Request">
  <method name="Close"/>
  <signal name="Response"><arg type="u"/><arg type="a{sv}"/></signal>
</interface></node>"""
SESSION_XML = """<node><interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
  <signal name="Closed"><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
TEST_XML = """<node><interface name="org.ondix.test.PortalStandIn">
  <method name="Calls"><arg type="a(sa{sv})" direction="out"/></method>
  <method name="SetAnswer"><arg type="s" direction="in"/></method>
  <method name="CloseSessions"/>
</interface></node>"""
# Notify* scalar arguments, by name, after (session, options).
NOTIFY_ARGS = {
    "NotifyPointerMotionAbsolute": (("stream", "u"), ("x", "d"), ("y", "d")),
    "NotifyPointerButton": (("button", "i"), ("state", "u")),
    "NotifyPointerAxisDiscrete": (("axis", "u"), ("steps", "i")),
    "NotifyKeyboardKeycode": (("keycode", "i"), ("state", "u")),
}
INVALID_ARGUMENT = "org.freedesktop.portal.Error.InvalidArgument"


class Session:
    def __init__(self, path, sender, remote_desktop):
        self.path, self.sender, self.remote_desktop = path, sender, remote_desktop
        self.devices = 0
        self.persist = 0
        self.restored = False
        self.started = False
        self.regs = []


class StandIn:
    def __init__(self, conn, args):
        self.conn, self.args = conn, args
        self.answer = args.answer
        self.calls = []
        self.sessions = {}
        self.requests = {}  # path -> registration id
        self.tokens = set()  # restore tokens issued and not used yet
        self.pipes = []

    # --- recording and replies
    def record(self, name, options, **scalars):
        """`options`: the call's a{sv} as it came (a GLib.Variant), or None."""
        entry = {}
        if options is not None:
            for i in range(options.n_children()):
                item = options.get_child_value(i)
                entry[item.get_child_value(0).get_string()] = item.get_child_value(1).get_variant()
        for k, (value, sig) in scalars.items():
            entry[k] = GLib.Variant(sig, value)
        self.calls.append((name, entry))

    def new_request(self, sender, options):
        token = options.get("handle_token", "t%d" % len(self.requests))
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        info = Gio.DBusNodeInfo.new_for_xml(REQUEST_XML).interfaces[0]
        reg = self.conn.register_object(path, info, self.on_request_call, None, None)
        self.requests[path] = reg
        return path

    def respond(self, sender, path, code, results):
        def emit():
            if path in self.requests:
                self.conn.unregister_object(self.requests.pop(path))
                self.conn.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                      GLib.Variant("(ua{sv})", (code, results)))
            return False
        GLib.idle_add(emit)

    def on_request_call(self, conn, sender, path, iface, method, params, inv):
        self.record("Request.Close", None, path=(path, "s"))
        if path in self.requests:
            conn.unregister_object(self.requests.pop(path))
        inv.return_value(None)

    def on_session_call(self, conn, sender, path, iface, method, params, inv):
        self.record("Session.Close", None, path=(path, "s"))
        self.drop_session(path)
        inv.return_value(None)

    def session_property(self, conn, sender, path, iface, name):
        return GLib.Variant("u", 1)

    def drop_session(self, path):
        s = self.sessions.pop(path, None)
        if s:
            for reg in s.regs:
                self.conn.unregister_object(reg)

    def streams(self):
        return [(40 + i, {"position": GLib.Variant("(ii)", (1280 * i, 0)),
                          "size": GLib.Variant("(ii)", (1280, 800)),
                          "source_type": GLib.Variant("u", 1)})
                for i in range(self.args.streams)]

    # --- the portal's interfaces
    def on_portal_call(self, conn, sender, path, iface, method, params, inv):
        p = params.unpack()
        name = iface.rsplit(".", 1)[1] + "." + method
        # The options as they came: the first argument of CreateSession, the third of Start, the
        # second of the others.
        raw = params.get_child_value({"CreateSession": 0, "Start": 2}.get(method, 1))
        if method in NOTIFY_ARGS:
            scalars = {k: (v, sig) for (k, sig), v in zip(NOTIFY_ARGS[method], p[2:])}
            self.record(name, raw, session=(p[0], "s"), **scalars)
            s = self.sessions.get(p[0])
            kind = "keyboard" if "Keyboard" in method else "pointer"
            if s is None or not s.started or not (s.devices & (1 if kind == "keyboard" else 2)):
                inv.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                      "Session doesn't have access to a device of type: " + kind)
                return
            inv.return_value(None)
            return
        if method == "CreateSession":
            options = p[0]
            self.record(name, raw)
            spath = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"),
                                          options["session_handle_token"])
            s = Session(spath, sender, iface == RD)
            info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
            s.regs.append(conn.register_object(spath, info, self.on_session_call,
                                               self.session_property, None))
            self.sessions[spath] = s
            req = self.new_request(sender, options)
            inv.return_value(GLib.Variant("(o)", (req,)))
            if s.remote_desktop and self.args.fail_remote_desktop_session:
                self.drop_session(spath)
                self.respond(sender, req, 2, {})
                return
            self.respond(sender, req, 0, {"session_handle": GLib.Variant("s", spath)})
            return
        if method == "OpenPipeWireRemote":
            self.record(name, raw, session=(p[0], "s"))
            if p[0] not in self.sessions or not self.sessions[p[0]].started:
                inv.return_dbus_error(INVALID_ARGUMENT, "Invalid session")
                return
            ours, theirs = socket.socketpair()
            self.pipes.append(ours)
            fds = Gio.UnixFDList.new_from_array([theirs.detach()])
            inv.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
            return
        session_path = p[0]
        options = p[-1]
        self.record(name, raw, session=(session_path, "s"))
        s = self.sessions.get(session_path)
        if s is None:
            inv.return_dbus_error(INVALID_ARGUMENT, "Invalid session")
            return
        if method == "SelectSources":
            if s.remote_desktop and options.get("persist_mode", 0) != 0:
                inv.return_dbus_error(INVALID_ARGUMENT, "Remote desktop sessions cannot persist")
                return
            if s.remote_desktop and "restore_token" in options:
                inv.return_dbus_error(INVALID_ARGUMENT, "Remote desktop sessions cannot be restored")
                return
            # A remote-desktop session's persistence is its devices' (SelectDevices).
            if not s.remote_desktop and not self.take_restore(
                    s, options, self.args.screen_cast_version >= 4):
                inv.return_dbus_error(INVALID_ARGUMENT, "Restore token is not a valid UUID string")
                return
        elif method == "SelectDevices":
            s.devices = options.get("types", 7)
            if not self.take_restore(s, options, self.args.remote_desktop_version >= 2):
                inv.return_dbus_error(INVALID_ARGUMENT, "Restore token is not a valid UUID string")
                return
        req = self.new_request(sender, options)
        inv.return_value(GLib.Variant("(o)", (req,)))
        if method != "Start":
            self.respond(sender, req, 0, {})
            return
        answer = "accept" if s.restored else self.answer
        if answer == "none":
            return
        if answer != "accept":
            self.respond(sender, req, 1 if answer == "decline" else 2, {})
            return
        s.started = True
        results = {"streams": GLib.Variant("a(ua{sv})", self.streams())}
        if s.remote_desktop:
            s.devices &= self.args.grant
            results["devices"] = GLib.Variant("u", s.devices)
        if s.persist:
            token = str(uuid.uuid4())
            self.tokens.add(token)
            results["restore_token"] = GLib.Variant("s", token)
            results["persist_mode"] = GLib.Variant("u", s.persist)
        self.respond(sender, req, 0, results)

    def take_restore(self, s, options, allowed):
        """The persistence options where this version knows them; False for a malformed token."""
        if not allowed:
            return True  # unknown options are dropped, as the portal's filter does
        s.persist = options.get("persist_mode", 0)
        token = options.get("restore_token")
        if token is None:
            return True
        try:
            uuid.UUID(token)
        except ValueError:
            return False
        if token in self.tokens:
            self.tokens.discard(token)
            s.restored = True
        return True

    def portal_property(self, conn, sender, path, iface, name):
        if iface == SC:
            return GLib.Variant("u", {"AvailableSourceTypes": 3,
                                      "AvailableCursorModes": self.args.cursor_modes,
                                      "version": self.args.screen_cast_version}[name])
        return GLib.Variant("u", {"AvailableDeviceTypes": 7,
                                  "version": self.args.remote_desktop_version}[name])

    def on_test_call(self, conn, sender, path, iface, method, params, inv):
        if method == "Calls":
            inv.return_value(GLib.Variant("(a(sa{sv}))", (self.calls,)))
            return
        if method == "SetAnswer":
            self.answer = params.unpack()[0]
        elif method == "CloseSessions":
            for spath, s in list(self.sessions.items()):
                conn.emit_signal(s.sender, spath, "org.freedesktop.portal.Session", "Closed",
                                 GLib.Variant("(a{sv})", ({},)))
                self.drop_session(spath)
        inv.return_value(None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--remote-desktop-version", type=int, default=1)
    parser.add_argument("--screen-cast-version", type=int, default=4)
    parser.add_argument("--no-screen-cast", action="store_true")
    parser.add_argument("--cursor-modes", type=int, default=7)
    parser.add_argument("--answer", default="accept", choices=("accept", "decline", "none", "fail"))
    parser.add_argument("--grant", type=int, default=3)
    parser.add_argument("--streams", type=int, default=1)
    parser.add_argument("--fail-remote-desktop-session", action="store_true")
    args = parser.parse_args()

    conn = Gio.DBusConnection.new_for_address_sync(
        args.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    conn.set_exit_on_close(False)
    loop = GLib.MainLoop()
    conn.connect("closed", lambda *_: loop.quit())
    stand_in = StandIn(conn, args)
    xml = "<node>"
    if not args.no_screen_cast:
        xml += SC_XML
        if args.remote_desktop_version > 0:
            xml += RD_XML
    xml += "</node>"
    for info in Gio.DBusNodeInfo.new_for_xml(xml).interfaces:
        conn.register_object(PATH, info, stand_in.on_portal_call, stand_in.portal_property, None)
    conn.register_object("/org/ondix/test", Gio.DBusNodeInfo.new_for_xml(TEST_XML).interfaces[0],
                         stand_in.on_test_call, None, None)
    owned = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", ("org.freedesktop.portal.Desktop", 4)),
                           GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 10000, None)
    if owned.unpack()[0] != 1:
        print("portal_standin: the name is taken", file=sys.stderr)
        return 1
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
