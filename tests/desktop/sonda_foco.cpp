// The window a person types in, for the tests that watch the program's windows on an X display
// without a window manager: it takes the keyboard focus, reports the program's new windows as the
// server maps them and where the focus goes when it leaves, and answers questions on its standard
// input, one a line:
//   focar   takes the focus again; answered "focada" once the server has given it
//   foco    answered "foco <window> <title>": the window that has the focus now (its top-level
//           window and that one's title; <window> 0x0 or 0x1 for none and PointerRoot)
// Lines it writes on its own: "pronta <window>" once it has the focus the first time; "mapeada
// <window> <title>" for each window of the program's class mapped after it started; "saiu <window>
// <title>" each time the focus leaves it, with where the focus went. It ends at the end of its
// input, or after ten minutes (so a test that died leaves nothing running for long).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kProgramClass = "ondix-viewer";
constexpr auto kLifetime = std::chrono::minutes(10);

::Display* d = nullptr;
::Window own = 0;

std::string title_of(::Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data)
    out.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) out = name;
    if (name) XFree(name);
  }
  return out;
}

bool of_program(::Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool ours = hint.res_class && std::string(hint.res_class) == kProgramClass;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return ours;
}

// The child of the root that holds `w` (the window itself when it is one).
::Window top_level(::Window w) {
  const ::Window root = DefaultRootWindow(d);
  for (int level = 0; level < 16 && w != 0 && w != root; ++level) {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return w;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return w;
}

std::string describe_focus() {
  ::Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  if (w == 0 || w == PointerRoot) return "0x" + std::to_string(w == PointerRoot ? 1 : 0);
  const ::Window top = top_level(w);
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", top);
  return std::string(id) + " " + title_of(top);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string hex(::Window w) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w);
  return id;
}

std::set<::Window> before;
std::set<::Window> reported;

void handle(const XEvent& ev) {
  if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(d)) {
    const ::Window w = ev.xmap.window;
    if (ev.xmap.override_redirect || before.count(w) || reported.count(w) || !of_program(w)) return;
    reported.insert(w);
    say("mapeada " + hex(w) + " " + title_of(w));
  } else if (ev.type == FocusOut && ev.xfocus.window == own && ev.xfocus.mode == NotifyNormal &&
             ev.xfocus.detail != NotifyInferior) {
    say("saiu " + describe_focus());
  }
}

// Waits for an event of `type` on our window, handling what else comes meanwhile; false at the
// end of the lifetime.
bool wait_event(int type, std::chrono::steady_clock::time_point end) {
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
      if (ev.type == type && ev.xany.window == own) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

bool take_focus(std::chrono::steady_clock::time_point end) {
  ::Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  if (w == own) return true;
  XSetInputFocus(d, own, RevertToPointerRoot, CurrentTime);
  return wait_event(FocusIn, end);
}

}  // namespace

int main() {
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });  // windows come and go
  d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "sem display\n");
    return 2;
  }
  const auto end = std::chrono::steady_clock::now() + kLifetime;
  const ::Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    XGrabServer(d);  // the list and the selection above see the same windows
    if (XQueryTree(d, root, &r, &parent, &children, &n)) before.insert(children, children + n);
    XUngrabServer(d);
    if (children) XFree(children);
  }
  own = XCreateSimpleWindow(d, root, 40, 600, 400, 150, 0, 0, 0);
  XStoreName(d, own, "digitando");
  XSelectInput(d, own, StructureNotifyMask | FocusChangeMask);
  before.insert(own);
  XMapWindow(d, own);
  if (!wait_event(MapNotify, end) || !take_focus(end)) return 3;
  say("pronta " + hex(own));

  std::string input;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    if (p[1].revents == 0) continue;
    char buf[256];
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) return 0;
    input.append(buf, static_cast<std::size_t>(got));
    for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
      const std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      if (line == "focar") {
        if (!take_focus(end)) return 3;
        say("focada");
      } else if (line == "foco") {
        say("foco " + describe_focus());
      }
    }
  }
}
