// Screen capture over a compositor's remote-desktop session: each display is one of the
// session's screen-cast streams, read from PipeWire (libpipewire), with the pointer from the
// stream's cursor metadata.
//
// Same contract as `ScreenCapture` (capture/screen_capture.h), with what differs on this road:
// - `list_displays` are the session's streams (scale 1.0 unless the compositor's monitor has
//   another).
// - The compositor sends a frame only when something on the display changed (damage) or the
//   pointer moved: a still screen makes `next_frame` return none at its timeout, not an error.
// - A stream that ends, or a session the compositor closed, makes `next_frame` (and a start)
//   fail with `AccessLost`; a stream that cannot be connected fails the start with `Os`. Never a
//   frame of nothing.
#pragma once

#include "capture/screen_capture.h"
#include "capture/wayland/remote_desktop.h"

#include <memory>

namespace ondix::capture {

// A capture over `session`, which it keeps alive; creation does not touch PipeWire yet.
std::unique_ptr<ScreenCapture> create_screen_capture_wayland(SharedRemoteDesktop session);

}  // namespace ondix::capture
