// Control messages applied by the host once the controller has authenticated: display choice,
// quality caps, cursor mode, recording notice and input. Never ends the session.
#pragma once

#include "app/host/host_context.h"

namespace ondix::app::host {

rt::Task<void> dispatch_control(HostContext& ctx, protocol::ControlMessage message);

// display.select: restarts the video on another listed display; when that start fails the
// previous display is captured again, so the picture never stays missing.
rt::Task<void> select_display(HostContext& ctx, std::uint32_t id);

// Hands a change of the controller's recording notice on to the process's notice. Only for
// values that passed the session's gate (or the false of its end).
void tell_recording_notice(HostContext& ctx, bool active);

// Cursor change or cursor.local: sets the video's "leave the pointer out" cell for `sample` and,
// once authenticated, sends the cursor messages it calls for.
rt::Task<void> apply_cursor_sample(HostContext& ctx, const std::optional<CursorSample>& sample);

}  // namespace ondix::app::host
