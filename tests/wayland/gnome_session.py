#!/usr/bin/python3
"""Runs a command inside a private headless GNOME Wayland session, then ends all of it.

    gnome_session.py [--size 1280x800] [--env-file FILE] -- COMMAND [ARG...]

The session: its own session bus (dbus-run-session), PipeWire and WirePlumber, and
`mutter --headless --wayland` with one virtual monitor and Xwayland. COMMAND runs inside it with
the environment a GNOME login gives: WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS,
XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME, and a private XDG_RUNTIME_DIR and HOME (the
rest of the caller's environment is kept). The bus starts on demand only the desktop portal and
its GNOME and GTK backends (the services a GNOME session's screen sharing uses), never whatever
else the machine's desktop packages put in the session service folders; services it starts see
the display.

The exit status is COMMAND's (125 when the session could not start). Whatever COMMAND does, every
process started under this one is ended before it returns (it makes itself their subreaper), also
when it is interrupted, and the private folders are removed. Works for root and ordinary users,
without systemd, logind or a display.

The command's standard output and error are the caller's. Where the caller's standard error is a
pipe or a terminal (ctest, a shell), what the session's own processes say (the bus, mutter,
Xwayland, the portal) goes to a log instead, written out after the command's output when the
command fails: a failure's first lines are then the command's, not the compositor's chatter.
(A file is left as it is: a second opening of it would write over what the first one wrote.)
"""
import ctypes
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
IN_CREATE = 0x100
IN_MOVED_TO = 0x80
START_BOUND_S = 20.0
END_BOUND_S = 5.0
# The caller's display and session variables, which must not leak into the private session.
FOREIGN = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
           "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
           "XDG_SESSION_ID", "XDG_SEAT", "XDG_VTNR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
           "XDG_CACHE_HOME", "XDG_STATE_HOME", "DESKTOP_SESSION", "GNOME_SETUP_DISPLAY",
           "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "GDK_BACKEND", "SWAYSOCK")
EXPORTED = ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY")
# The only services the session's bus starts on demand: the portal and what it uses on GNOME.
ACTIVATABLE = ("org.freedesktop.portal.Desktop", "org.freedesktop.portal.Documents",
               "org.freedesktop.impl.portal.PermissionStore",
               "org.freedesktop.impl.portal.desktop.gnome",
               "org.freedesktop.impl.portal.desktop.gtk")
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

libc = ctypes.CDLL(None, use_errno=True)


def wait_for_path(path, bound_s, alive=lambda: True):
    """Waits (inotify on the folder, with a bound) until `path` exists; False on timeout."""
    folder, name = os.path.split(path)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        if libc.inotify_add_watch(fd, folder.encode(), IN_CREATE | IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        deadline = time.monotonic() + bound_s
        while not os.path.exists(path):
            left = deadline - time.monotonic()
            if left <= 0 or not alive():
                return False
            ready, _, _ = select.select([fd], [], [], min(left, 0.5))
            if ready:
                os.read(fd, 65536)
        return True
    finally:
        os.close(fd)


def inner(base, size, env_file, command):
    """Inside dbus-run-session: PipeWire, WirePlumber, then mutter running the child part."""
    run = os.environ["XDG_RUNTIME_DIR"]
    pw = subprocess.Popen(["pipewire"], stdout=subprocess.DEVNULL, stderr=open(base + "/pipewire.log", "w"))
    if not wait_for_path(run + "/pipewire-0", START_BOUND_S, lambda: pw.poll() is None):
        print("gnome_session: PipeWire did not start (see pipewire.log)", file=sys.stderr)
        return 125
    wp = subprocess.Popen(["wireplumber"], stdout=subprocess.DEVNULL,
                          stderr=open(base + "/wireplumber.log", "w"))
    child = [sys.executable, os.path.abspath(__file__), "--child", base]
    if env_file:
        child += ["--env-file", env_file]
    argv = ["mutter", "--headless", "--wayland", 
"--virtual-monitor", size, "--", *child, "--", *command]
    # Mutter's child inherits its standard error (the session's log where the outer part keeps
    # one); the command then gets the caller's back.
    subprocess.run(argv, stdin=subprocess.DEVNULL)
    # Mutter ends with its child; the outer part ends whatever is left, this only saves it time.
    for p in (wp, pw):
        p.terminate()
    for p in (wp, pw):
        try:
            p.wait(END_BOUND_S)
        except subprocess.TimeoutExpired:
            pass
    return 0


def child(base, env_file, command):
    """Mutter's child: exports the display to the bus, runs the command, records its status."""
    subprocess.run(["dbus-update-activation-environment", *EXPORTED],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if env_file:
        with open(env_file, "w") as f:
            for k in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                      "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_RUNTIME_DIR", "HOME"):
                f.write("%s=%s\n" % (k, os.environ.get(k, "")))
    cwd = os.environ.pop("ONDIX_GNOME_SESSION_CWD", None) or os.getcwd()
    # The caller's standard error, reopened through the outer part's descriptor (a socket cannot
    # be: the session's log is then the command's too).
    caller_stderr = os.environ.pop("ONDIX_GNOME_SESSION_STDERR", None)
    err = None
    try:
        err = open(caller_stderr, "wb", buffering=0) if caller_stderr else None
    except OSError:
        pass
    try:
        status = subprocess.run(command, cwd=cwd, stderr=err).returncode
    except OSError as e:
        print("gnome_session: %s: %s" % (command[0], e), file=sys.stderr)
        status = 127
    if status < 0:
        status = 128 - status
    with open(base + "/status", "w") as f:
        f.write(str(status))
    return 0


def descendants():
    """Every process below this one, zombies included (orphans of the session reparent here).

    A zombie counts until it is reaped: one that died between a reap and this look would
    otherwise outlive this process, reparented to init."""
    me = os.getpid()
    parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        parent[int(entry)] = int(fields[1])
    out = []
    frontier = {me}
    while frontier:
        nxt = {pid for pid, ppid in parent.items() if ppid in frontier}
        out.extend(nxt)
        frontier = nxt
    return out


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_everything():
    for sig in (signal.SIGTERM, signal.SIGKILL):
        deadline = time.monotonic() + END_BOUND_S
        while True:
            reap()
            left = descendants()
            if not left:
                return
            for pid in left:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            if time.monotonic() > deadline:
                break
            # Children that end are reaped by the next round; wait for one of them to end.
            try:
                os.waitpid(-1, 0) if sig == signal.SIGKILL else wait_child(deadline)
            except ChildProcessError:
                pass


def wait_child(deadline):
    """Waits for any child to change state, at most until `deadline`."""
    r, w = os.pipe()
    old = signal.signal(signal.SIGCHLD, lambda *_: os.write(w, b"x"))
    try:
        pid, _ = os.waitpid(-1, os.WNOHANG)
        if pid == 0:
            select.select([r], [], [], max(0.0, deadline - time.monotonic()))
    finally:
        signal.signal(signal.SIGCHLD, old)
        os.close(r)
        os.close(w)


def write_bus_config(base):
    """The session bus's configuration: a service folder of its own, holding the machine's
    description of each ACTIVATABLE service (the first found, as the session bus would)."""
    services = os.path.join(base, "services")
    os.makedirs(services)
    data = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    for name in ACTIVATABLE:
        for folder in data.split(":"):
            path = os.path.join(folder, "dbus-1", "services", name + ".service")
            if os.path.isfile(path):
                shutil.copyfile(path, os.path.join(services, name + ".service"))
                break
    config = os.path.join(base, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG % services)
    return config


def ensure_x11_socket_folder():
    """Makes /tmp/.X11-unix as X servers expect it (1777) when nobody has yet.

    Mutter makes it when it starts Xwayland, with the caller's umask (1755 under 022); a later
    mutter of another user, or of root, then refuses that folder and starts no Xwayland.
    """
    path = "/tmp/.X11-unix"
    try:
        os.mkdir(path, 0o1777)
    except FileExistsError:
        pass
    try:
        if os.stat(path).st_uid == os.getuid():
            os.chmod(path, 0o1777)
    except OSError:
        pass


def outer(size, env_file, command):
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("gnome_session: prctl(PR_SET_CHILD_SUBREAPER) failed", file=sys.stderr)
        return 125
    ensure_x11_socket_folder()
    base = tempfile.mkdtemp(prefix="ondix-gnome-")
    env = {k: v for k, v in os.environ.items() if k not in FOREIGN}
    os.makedirs(base + "/run", mode=0o700)
    os.makedirs(base + "/home", mode=0o700)
    # No window animations (mutter's own zoom effects): a window mapped, resized or closed is at
    # once where it ends. In the headless compositor an effect at times stopped midway for tens
    # of seconds, leaving a window half-zoomed on the screen.
    env.update(HOME=base + "/home", XDG_RUNTIME_DIR=base + "/run", XDG_SESSION_TYPE="wayland",
               XDG_CURRENT_DESKTOP="GNOME", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory",
               MUTTER_DEBUG_DISABLE_ANIMATIONS="1",
               PATH=env.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/usr/bin:/sbin:/bin")
    interrupted = []

    def on_signal(signum, _frame):
        interrupted.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    status = 125
    try:
        argv = ["dbus-run-session", "--config-file=" + write_bus_config(base), "--",
                sys.executable, os.path.abspath(__file__), "--inner", base, "--size", size]
        if env_file:
            argv += ["--env-file", env_file]
        # The session's own processes run in the private folder: Xwayland, which mutter starts
        # with -core, leaves a core file in its folder when the session ends under it.
        env["ONDIX_GNOME_SESSION_CWD"] = os.getcwd()
        mode = os.fstat(2).st_mode
        apart = stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)
        if apart:
            env["ONDIX_GNOME_SESSION_STDERR"] = "/proc/%d/fd/2" % os.getpid()
        # The bus, what it starts, and mutter write to the session's log.
        with open(base + "/session.log", "wb") as log:
            proc = subprocess.Popen(argv + ["--", *command], env=env, cwd=base,
                                    start_new_session=True, stderr=log if apart else None)
        proc.wait()
        try:
            with open(base + "/status") as f:
                status = int(f.read())
        except (OSError, ValueError):
            print("gnome_session: the session ended before the command did; logs:", file=sys.stderr)
            for name in ("pipewire.log", "wireplumber.log"):
                try:
                    with open(os.path.join(base, name)) as f:
                        sys.stderr.write(f.read()[-4000:])
                except OSError:
                    pass
        if status != 0 and apart:
            print("gnome_session: the command failed (%d); the session's log:" % status,
                  file=sys.stderr)
            try:
                with open(os.path.join(base, "session.log"), errors="replace") as f:
                    sys.stderr.write(f.read()[-30000:])
            except OSError:
                pass
    except KeyboardInterrupt:
        status = 128 + (interrupted[0] if interrupted else signal.SIGINT)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        end_everything()
        shutil.rmtree(base, ignore_errors=True)
    return status


def main(args):
    mode = "outer"
    base = None
    size = "1280x800"
    env_file = None
    while args and args[0] != "--":
        opt = args.pop(0)
        if opt in ("--inner", "--child"):
            mode, base = opt[2:], args.pop(0)
        elif opt == "--size":
            size = args.pop(0)
        elif opt == "--env-file":
            env_file = os.path.abspath(args.pop(0))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    command = args[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    if mode == "inner":
        return inner(base, size, env_file, command)
    if mode == "child":
        return child(base, env_file, command)
    return outer(size, env_file, command)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
