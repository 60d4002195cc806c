/*
 * Keeps X errors on connections opened here from ending the process, and reads monitors and scale
 * from such connections. Two sets behind one mutex tell the process-wide handlers which
 * connections are ours and which have died, while a thread-local chain of traps says who wants a
 * protocol error. open_display installs the handlers before its first connection and registers
 * each one; the deleter takes it out again. Xlib buffers requests, so callers hold an ErrorTrap
 * around them and call sync to make late errors arrive.
 */
#include "capture/x11/x11_display.h"

#include "capture/capture_error.h"
#include "core/base/log.h"

#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace ondix::capture::x11 {

namespace {

std::mutex g_mutex;
std::set<::Display*> g_ours;    // connections opened here
std::set<::Display*> g_broken;  // connections that had an I/O error
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
thread_local ErrorTrap* t_innermost = nullptr;

bool is_ours(::Display* d) {
  std::lock_guard lock(g_mutex);
  return g_ours.count(d) != 0;
}

// Xlib's default I/O error handler ends the process; on our connections the error is recorded
// and the call returns, after which the per-connection exit handler below runs.
int on_io_error(::Display* d) {
  // is_ours takes and releases g_mutex itself, so it has to run before the lock below; the mutex
  // is not recursive.
  if (!is_ours(d) && g_previous_io) return g_previous_io(d);
  std::lock_guard lock(g_mutex);
  g_broken.insert(d);
  return 0;
}

void on_io_error_exit(::Display* d, void*) {
  // Returning keeps the process alive; Xlib treats the connection as dead from now on.
  std::lock_guard lock(g_mutex);
  g_broken.insert(d);
}

}  // namespace

int handle_x_error(::Display* d, XErrorEvent* e) {
  // Walks outward from the innermost trap, so a trap on one display does not hide an outer trap on
  // another. The first code stays: BadWindow (3) followed by BadDrawable (9) is reported as 3.
  for (ErrorTrap* t = t_innermost; t; t = t->outer_) {
    if (t->display_ == d) {
      if (t->error_code_ == 0) t->error_code_ = e->error_code;
      return 0;
    }
  }
  if (is_ours(d)) {
    ondix::log::get("ondix_capture::x11")
        .debug("erro X sem captura error={} request={}", x_error_text(d, e->error_code),
               static_cast<int>(e->request_code));
    return 0;
  }
  return g_previous ? g_previous(d, e) : 0;
}

void DisplayCloser::operator()(::Display* d) const {
  if (!d) return;
  // Closing may flush requests and run the error handlers, which lock g_mutex, so it happens
  // outside the lock and while the connection still counts as ours.
  XCloseDisplay(d);
  std::lock_guard lock(g_mutex);
  g_ours.erase(d);
  g_broken.erase(d);
}

ondix::Result<DisplayPtr, std::string> open_display(const std::string& name) {
  static std::once_flag once;
  // Installing twice would save handle_x_error as its own predecessor and make it call itself
  // without end.
  std::call_once(once, [] {
    XrmInitialize();
    g_previous = XSetErrorHandler(handle_x_error);
    g_previous_io = XSetIOErrorHandler(on_io_error);
  });
  ::Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    const char* env = std::getenv("DISPLAY");
    std::string shown = !name.empty() ? name : (env ? env : "");
    return ondix::err("XOpenDisplay: não foi possível abrir o display \"" + shown + "\"");
  }
  // Set per connection, unlike the two handlers above; Xlib's default exit handler would end the
  // process.
  XSetIOErrorExitHandler(d, on_io_error_exit, nullptr);
  {
    std::lock_guard lock(g_mutex);
    g_ours.insert(d);
  }
  return DisplayPtr(d);
}

bool is_broken(::Display* d) {
  std::lock_guard lock(g_mutex);
  return g_broken.count(d) != 0;
}

ErrorTrap::ErrorTrap(::Display* d) : display_(d), outer_(t_innermost) { t_innermost = this; }

// Unlinks by restoring the outer trap, so traps must die in reverse order on the thread that made
// them.
ErrorTrap::~ErrorTrap() { t_innermost = outer_; }

std::optional<std::string> ErrorTrap::sync(std::string_view operation) {
  // The round trip can itself find the connection dead, hence the second check.
  if (!is_broken(display_)) XSync(display_, False);
  if (is_broken(display_)) return std::string(operation) + ": conexão com o servidor X perdida";
  if (error_code_ == 0) return std::nullopt;
  const int code = error_code_;
  // Clearing the code lets the same trap serve the next operation.
  error_code_ = 0;
  return os_failure(operation, x_error_text(display_, code), static_cast<std::uint32_t>(code));
}

std::string x_error_text(::Display* d, int code) {
  char buf[256] = {};
  XGetErrorText(d, code, buf, sizeof buf);
  return buf;
}

std::vector<MonitorRect> list_monitors(::Display* d) {
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  std::vector<MonitorRect> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; i < n && monitors; ++i) {
      // Screen 1, monitor index 2 gives 1 * 256 + 2 = 258.
      out.push_back({DisplayId{static_cast<std::uint32_t>(screen) * 256 +
                               static_cast<std::uint32_t>(i % 256)},
                     monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height,
                     monitors[i].primary != 0});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    XWindowAttributes attrs{};
    int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    // The display macros give the size from connection time; the window attributes give the
    // current one when the request succeeds.
    if (XGetWindowAttributes(d, root, &attrs)) w = attrs.width, h = attrs.height;
    out.push_back({DisplayId{static_cast<std::uint32_t>(screen) * 256}, 0, 0, w, h});
  }
  return out;
}

float screen_scale(::Display* d) {
  // Read from the root window each time (XResourceManagerString is a copy taken when the
  // connection was opened), so that a changed Xft.dpi is seen by the next listing.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 4 MiB are read. A missing property leaves format at
  // 0 and ends in the 1.0 fallback.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "RESOURCE_MANAGER", False), 0,
                         1 << 20, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success ||
      !data || format != 8) {
    if (data) XFree(data);
    return 1.0f;
  }
  std::string text(reinterpret_cast<const char*>(data), count);
  XFree(data);
  XrmDatabase db = XrmGetStringDatabase(text.c_str());
  if (!db) return 1.0f;
  float scale = 1.0f;
  char* rtype = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &rtype, &value) && value.addr) {
    char* end = nullptr;
    // The text belongs to the database and is parsed before that is destroyed. "144" gives 1.5;
    // text without a leading number leaves end at the start and keeps 1.0.
    const double dpi = std::strtod(value.addr, &end);
    if (end != value.addr && dpi > 0) scale = static_cast<float>(dpi / 96.0);
  }
  XrmDestroyDatabase(db);
  return scale;
}

}  // namespace ondix::capture::x11
