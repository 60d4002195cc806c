// Cursor messages: when the viewer draws the pointer itself (cursor.local), the host sends each
// distinct pointer shape once (cursor.shape, a small PNG) and the position whenever it changes
// (cursor.pos), and leaves the pointer out of the video. A shape too large to send even after
// halving, or one that cannot be encoded, is drawn into the video instead.
#pragma once

#include "app/host/video_control.h"
#include "core/protocol/control_message.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace ondix::app::host {

struct CursorMessageState {
  std::unordered_set<std::uint32_t> sent;        // shape ids sent as cursor.shape
  std::unordered_set<std::uint32_t> composited;  // shape ids drawn into the video; only grows
  bool local_announced = false;                  // a cursor.local has arrived
  bool cursor_local = false;                     // the last cursor.local said the viewer draws it
};

// The messages for one sample, in sending order: none, a cursor.pos, or a cursor.shape and a
// cursor.pos. Updates `sent` and `composited`.
std::vector<protocol::ControlMessage> cursor_shape_message(CursorMessageState& state,
                                                           const CursorSample& sample);

// The video's "leave the pointer out" cell for the current sample: the viewer draws the pointer
// and the sample's shape (0 without one) is not one that must be composited.
bool leave_cursor_out(const CursorMessageState& state, const std::optional<CursorSample>& sample);

}  // namespace ondix::app::host
