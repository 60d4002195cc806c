// Shared X11 plumbing for the capture and the input injector: the connection, protocol-error
// trapping and the monitor list. Internal to capture/ and input/; includes Xlib.
//
// Xlib's default handlers end the process on any protocol or I/O error. Connections opened
// here install a process-wide handler (once) that records errors of the calling thread's
// active `ErrorTrap` and ignores other errors on our connections; errors on connections that
// are not ours go to the handler that was installed before. An I/O error (the X server went
// away) marks the connection broken instead of exiting.
#pragma once

#include "capture/display.h"
#include "core/base/result.h"

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::capture::x11 {

struct DisplayCloser {
  void operator()(::Display* d) const;
};
using DisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

// Opens `name` (empty: $DISPLAY). Error: the Os text "XOpenDisplay: …".
ondix::Result<DisplayPtr, std::string> open_display(const std::string& name);

// True once the connection had an I/O error; every later request is void.
bool is_broken(::Display* d);

// Records the first protocol error of `d` raised on this thread while the trap lives.
// Traps nest; the innermost one for a connection gets the error.
class ErrorTrap {
 public:
  explicit ErrorTrap(::Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Round-trips to the server, then returns the Os text "<operation>: <message> (0x…)" of the
  // first error seen (or of a broken connection), none when all went well.
  std::optional<std::string> sync(std::string_view operation);

 private:
  friend int handle_x_error(::Display*, XErrorEvent*);
  ::Display* display_;
  int error_code_ = 0;
  ErrorTrap* outer_;
};

// One XRandR monitor in root-window coordinates.
struct MonitorRect {
  DisplayId id;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;  // the server's primary monitor
};

// The active monitors of the default screen in the server's order, ids = screen × 256 +
// (index mod 256). Without RandR 1.5 the whole screen is the one monitor.
std::vector<MonitorRect> list_monitors(::Display* d);

// Xft.dpi / 96 from the server's resource database; 1.0 when missing, unreadable or 0.
float screen_scale(::Display* d);

// The description of a protocol error code, as the Os texts carry it.
std::string x_error_text(::Display* d, int code);

}  // namespace ondix::capture::x11
