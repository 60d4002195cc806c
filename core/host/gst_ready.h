// GStreamer made ready for the host's sessions once per process, on a thread of its own: its
// initialisation (which scans the plugins and writes the registry when the home has none, or one
// older than the plugins: many seconds), the plugins a session loads, and the process's DTLS
// certificate. The program starts it as it starts, so that no session waits for it.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "core/host/host_session.h"

namespace ondix::host {

// Starts readying GStreamer and returns at once; later calls do nothing.
void start_gstreamer();

// Waits until GStreamer is ready or `bound` passes, starting it when nothing did; true once it
// is ready, false when it failed or is still not ready at the bound.
Task<bool> gstreamer_ready(boost::asio::any_io_executor ex, std::chrono::milliseconds bound);

// The program's end: blocks until that work is over (or was never started), at most `bound`; true
// when nothing of it runs any more. The work must not run on while the process ends: the
// libraries it uses are torn down then.
bool wait_gstreamer_settled(std::chrono::milliseconds bound);

}  // namespace ondix::host
