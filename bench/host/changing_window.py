#!/usr/bin/python3
"""A GTK 3 window that fills the screen with a new colour at a steady rate, for the change-to-frame
benchmark (bench_change_to_frame.cpp). GDK_BACKEND chooses the road: "wayland" (a Wayland-native
client of the compositor) or "x11" (an X client; without a window manager it is placed at 0,0).

    changing_window.py WIDTH HEIGHT HZ

Change n paints the whole window in the colour whose channels' top four bits hold n's three
nibbles (r: bits 0-3, g: 4-7, b: 8-11; each low nibble 8), so any frame that shows it names n even
after a lossy conversion. After each change is drawn (handed to the display server at the end of
the frame) it prints, flushed at once:
    changed N T                    change N (modulo 4096) drawn at CLOCK_MONOTONIC T nanoseconds
Quits when its standard input closes.
"""
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def colour(n):
    return tuple((((n >> shift) & 15) << 4 | 8) / 255.0 for shift in (0, 4, 8))


def main():
    width, height, hz = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    state = {"n": 0, "drawn": -1}
    window = Gtk.Window(title="ondix-bench-changing")
    window.set_decorated(False)
    window.set_default_size(width, height)
    window.move(0, 0)
    area = Gtk.DrawingArea()
    window.add(area)

    def on_draw(widget, cr):
        cr.set_source_rgb(*colour(state["n"]))
        cr.paint()
        full = (widget.get_allocated_width(), widget.get_allocated_height()) == (width, height)
        if full and state["drawn"] != state["n"]:
            state["drawn"] = state["n"]
            # The buffer is committed right after this handler returns, within the same frame.
            GLib.idle_add(report, state["n"], time.clock_gettime_ns(time.CLOCK_MONOTONIC))
        return False

    def report(n, t):
        sys.stdout.write("changed %d %d\n" % (n % 4096, t))
        sys.stdout.flush()
        return False

    def tick():
        state["n"] += 1
        area.queue_draw()
        return True

    area.connect("draw", on_draw)
    window.connect("destroy", lambda *_: Gtk.main_quit())
    if GLib.getenv("GDK_BACKEND") == "wayland":
        window.fullscreen()
    window.show_all()
    GLib.timeout_add(max(1, round(1000 / hz)), tick)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: Gtk.main_quit())
    Gtk.main()


if __name__ == "__main__":
    main()
