// The screen video of a host session: starting (or restarting) the video thread with its frame
// sender, and the frame sender itself.
#pragma once

#include "app/host/host_context.h"

namespace ondix::app::host {

// Starts the screen video on `display` (none: the primary display) and waits at most 5 s for the
// thread's report. On success the frame sender runs, `selected_display` follows the report, the
// input thread is told the display, and the first start of the session sends displays.list.
// A failure is logged; `video` is left as it was. Returns whether the video started.
rt::Task<bool> start_screen_video(HostContext& ctx, std::optional<capture::DisplayId> display);

// Sets the running video's stop flag and forgets it (the thread ends by itself).
void stop_screen_video(HostContext& ctx);

// Writes each frame of the queue to the session's video track with an RTP time from the capture
// clock, measures every frame and leaves a summary in `slot` every 5 s. Ends when the queue ends
// (the video thread is gone), then calls `on_end`. A frame the track refuses because its queue is
// full is counted in `control`'s dropped frames and the next frame is made a key frame (the
// receiver cannot decode past the gap).
rt::Task<void> frame_sender_task(std::shared_ptr<ondix::host::HostSession> session,
                                 FrameReceiver frames, std::shared_ptr<MeasurementSlot> slot,
                                 VideoControl control, std::function<void()> on_end);

}  // namespace ondix::app::host
