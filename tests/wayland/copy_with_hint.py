#!/usr/bin/python3
"""Copies text in a Wayland session as a password manager does, for tests.

    copy_with_hint.py TEXT [HINT]

A GTK 3 program: it shows a small window and prints "ready" once the window has the keyboard
focus. At the first key pressed there it takes the clipboard, offering TEXT as UTF8_STRING
("text/plain;charset=utf-8") and, with HINT, the type "x-kde-passwordManagerHint" whose content
is HINT, and serves it until it is ended (SIGTERM). A Wayland client takes the clipboard with the
serial of its last input event, and the compositor ignores a claim older than the current
owner's: a key pressed in the window makes the claim new. (GTK 4 cannot serve this type: it
refuses type names without a '/'.)
"""
import os
import signal
import sys

os.environ["GDK_BACKEND"] = "wayland"
os.environ.setdefault("NO_AT_BRIDGE", "1")

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

HINT_TYPE = "x-kde-passwordManagerHint"


def main():
    text = sys.argv[1].encode()
    hint = sys.argv[2].encode() if len(sys.argv) > 2 else None
    clipboard = Gdk.Atom.intern("CLIPBOARD", False)
    utf8 = Gdk.Atom.intern("UTF8_STRING", False)
    hint_atom = Gdk.Atom.intern(HINT_TYPE, False)
    window = Gtk.Window(title="ondix-copy-with-hint")
    window.set_default_size(120, 80)
    window.add_events(Gdk.EventMask.KEY_PRESS_MASK)
    state = {"announced": False, "copied": False}

    def focused(*_):
        if not state["announced"]:
            state["announced"] = True
            print("ready", flush=True)
        return False

    def copy(widget, event):
        if state["copied"]:
            return False
        Gtk.selection_clear_targets(window, clipboard)
        Gtk.selection_add_target(window, clipboard, utf8, 0)
        if hint is not None:
            Gtk.selection_add_target(window, clipboard, hint_atom, 1)
        state["copied"] = Gtk.selection_owner_set(window, clipboard, event.get_time())
        return False

    def serve(widget, data, info, time):
        data.set(data.get_target(), 8, hint if info == 1 else text)

    window.connect("focus-in-event", focused)
    window.connect("key-press-event", copy)
    window.connect("selection-get", serve)
    window.connect("destroy", lambda *_: Gtk.main_quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: Gtk.main_quit() or False)
    window.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
