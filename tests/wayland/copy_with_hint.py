#!/usr/bin/python3
"""Copies text in a Wayland session as a password manager does, for tests.

    copy_with_hint.py TEXT [HINT]

A GTK 4 program. It shows a small window and prints one line per event, each flushed at once:
    ready                the window has the keyboard
    copied               it took the clipboard (at each key pressed in its window) with one
                         offer: TEXT as "text/plain;charset=utf-8" and "text/plain" and, with
                         HINT, the type "x-kde-passwordManagerHint" whose content is HINT
    asked MIME           the compositor asked it for the offer's type MIME (for a program that
                         pastes, or for the compositor's own copy)
It serves the offer until its standard input closes (or SIGTERM). A Wayland client takes the
clipboard with the serial of its last input event, and the compositor ignores a claim older
than the current owner's: a key pressed in the window makes the claim new.

GTK 4 offers the hint type and then fails to write it ("mime_type != NULL" fails: GTK takes no
type without a '/'): a reader gets an empty content, as from an owner that does not hand it over.
The "asked" lines come from the Wayland library's own trace of the data source's events.
"""
import os
import re
import signal
import sys
import threading

os.environ["GDK_BACKEND"] = "wayland"
os.environ.setdefault("NO_AT_BRIDGE", "1")
os.environ.setdefault("GTK_A11Y", "none")
os.environ.setdefault("GSK_RENDERER", "cairo")
HINT_TYPE = "x-kde-passwordManagerHint"
ASKED = re.compile(r'wl_data_source@\d+\.send\("([^"]*)"')


def watch_trace():
    """The Wayland library writes its trace (WAYLAND_DEBUG=client) to standard error: read it
    through a pipe and print what the data source was asked for; everything else is dropped."""
    read_end, write_end = os.pipe()
    os.dup2(write_end, 2)
    os.close(write_end)
    os.environ["WAYLAND_DEBUG"] = "client"

    def pump():
        with os.fdopen(read_end, "r", errors="replace") as trace:
            for line in trace:
                m = ASKED.search(line)
                if m:
                    print("asked", m.group(1), flush=True)

    threading.Thread(target=pump, daemon=True).start()


watch_trace()

import gi  # noqa: E402

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    text = sys.argv[1].encode()
    hint = sys.argv[2].encode() if len(sys.argv) > 2 else None
    loop = GLib.MainLoop()
    window = Gtk.Window(title="ondix-copy-with-hint")
    window.set_default_size(160, 100)
    state = {"announced": False}

    def active(*_):
        if window.is_active() and not state["announced"]:
            state["announced"] = True
            print("ready", flush=True)

    def copy(*_):
        providers = [Gdk.ContentProvider.new_for_bytes(t, GLib.Bytes.new(text))
                     for t in ("text/plain;charset=utf-8", "text/plain")]
        if hint is not None:
            providers.append(Gdk.ContentProvider.new_for_bytes(HINT_TYPE, GLib.Bytes.new(hint)))
        window.get_clipboard().set_content(Gdk.ContentProvider.new_union(providers))
        print("copied", flush=True)
        return False

    keys = Gtk.EventControllerKey()
    keys.connect("key-pressed", copy)
    window.add_controller(keys)
    window.connect("notify::is-active", active)
    window.connect("close-request", lambda *_: loop.quit() or False)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit() or False)
    window.present()
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
