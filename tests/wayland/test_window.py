#!/usr/bin/python3
"""A Wayland-native GTK 3 window for tests of a Wayland session.

    test_window.py [--rect X,Y,W,H] [--color RRGGBB] [--background RRGGBB] [--log FILE]

The window is fullscreen on the first monitor (a Wayland client cannot place itself; fullscreen
makes its pixels the monitor's) and paints the rectangle X,Y,W,H (monitor pixels; default: the
middle half) in COLOR over BACKGROUND. It prints, and appends to FILE, one line per event, each
flushed at once:
    ready W H                      the window is shown and its first frame is drawn
    color RRGGBB                   the rectangle's new colour is drawn
    motion X Y                     pointer motion (window = monitor pixels, rounded)
    button N X Y                   a button pressed (1 left, 2 middle, 3 right)
    scroll up|down|left|right      a wheel notch
    key NAME                       a key pressed (GDK keyval name: "a", "Return", "shift_L"…)
Standard input takes lines "color RRGGBB" (repaint the rectangle) and "quit".
"""
import argparse
import os
import sys

os.environ["GDK_BACKEND"] = "wayland"
os.environ.setdefault("NO_AT_BRIDGE", "1")

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def rgb(text):
    v = int(text, 16)
    return ((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0


class TestWindow:
    def __init__(self, args):
        self.rect = [int(v) for v in args.rect.split(",")] if args.rect else None
        self.color = args.color
        self.background = args.background
        self.log = open(args.log, "a") if args.log else None
        self.announced = None
        self.window = Gtk.Window(title="ondix-test-window")
        self.window.set_decorated(False)
        area = Gtk.DrawingArea()
        area.set_can_focus(True)
        self.area = area
        self.window.add(area)
        area.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK
                        | Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.SCROLL_MASK)
        area.connect("draw", self.on_draw)
        self.window.connect("motion-notify-event", self.on_motion)
        self.window.connect("button-press-event", self.on_button)
        self.window.connect("key-press-event", self.on_key)
        self.window.connect("scroll-event", self.on_scroll)
        self.window.connect("destroy", lambda *_: Gtk.main_quit())
        self.window.fullscreen()
        self.window.show_all()
        area.grab_focus()
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, self.on_stdin)

    def emit(self, line):
        for out in (sys.stdout, self.log):
            if out is not None:
                out.write(line + "\n")
                out.flush()
        return False

    def on_draw(self, widget, cr):
        w, h = widget.get_allocated_width(), widget.get_allocated_height()
        cr.set_source_rgb(*rgb(self.background))
        cr.paint()
        x, y, rw, rh = self.rect or (w // 4, h // 4, w // 2, h // 2)
        cr.set_source_rgb(*rgb(self.color))
        cr.rectangle(x, y, rw, rh)
        cr.fill()
        # Announced once the frame is handed to the compositor, and only at full size (the
        # first frames may come before the fullscreen state does).
        geometry = self.window.get_display().get_monitor(0).get_geometry()
        state = (w, h, self.color)
        if (w, h) == (geometry.width, geometry.height) and state != self.announced:
            first = self.announced is None
            self.announced = state
            GLib.idle_add(self.emit, "ready %d %d" % (w, h) if first else "color " + self.color)
        return False

    def on_motion(self, _w, ev):
        self.emit("motion %d %d" % (round(ev.x), round(ev.y)))
        return False

    def on_button(self, _w, ev):
        if ev.type == Gdk.EventType.BUTTON_PRESS:
            self.emit("button %d %d %d" % (ev.button, round(ev.x), round(ev.y)))
        return False

    def on_scroll(self, _w, ev):
        names = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
                 Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right"}
        if ev.direction in names:
            self.emit("scroll " + names[ev.direction])
        return False

    def on_key(self, _w, ev):
        self.emit("key " + (Gdk.keyval_name(ev.keyval) or str(ev.keyval)))
        return False

    def on_stdin(self, channel, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        words = line.split()
        if words[:1] == ["quit"]:
            Gtk.main_quit()
            return False
        if len(words) == 2 and words[0] == "color":
            if words[1] == self.color:
                self.emit("color " + self.color)
            else:
                self.color = words[1]
                self.area.queue_draw()
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rect")
    parser.add_argument("--color", default="ff0000")
    parser.add_argument("--background", default="202020")
    parser.add_argument("--log")
    args = parser.parse_args()
    TestWindow(args)
    Gtk.main()


if __name__ == "__main__":
    main()
