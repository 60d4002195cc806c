/*
 * Turns each cursor sample into the messages for a viewer that draws the pointer itself, and tells
 * the video whether to omit it. `cursor_shape_message` files a new shape under `sent` or
 * `composited`. `leave_cursor_out` consults `composited`, so with local drawing on, a shape that
 * cannot be sent is still omitted from the video until the message call has filed it.
 */
#include "app/host/cursor_messages.h"

#include "core/base/log.h"

namespace ondix::app::host {

namespace {
spdlog::logger& cursor_messages_log() { return ondix::log::get("ondix_viewer::app::fluidez"); }

std::uint32_t shape_id(const CursorSample& s) { return s.shape ? s.shape->id() : 0u; }
}  // namespace

bool leave_cursor_out(const CursorMessageState& state, const std::optional<CursorSample>& sample) {
  if (!state.cursor_local) return false;
  if (!sample) return true;
  return !state.composited.contains(shape_id(*sample));
}

std::vector<protocol::ControlMessage> cursor_shape_message(CursorMessageState& state,
                                                           const CursorSample& sample) {
  std::vector<protocol::ControlMessage> out;
  if (!state.local_announced || !state.cursor_local) return out;
  const std::uint32_t id = shape_id(sample);
  if (sample.shape && !state.sent.contains(id) && !state.composited.contains(id)) {
    // Emptied before the insertion, so the set never exceeds 256 ids; a shape seen again
    // afterwards is sent again.
    if (state.sent.size() > 255) state.sent.clear();
    auto fitted = capture::fit_cursor_png(sample.shape);
    if (!fitted)
      cursor_messages_log().debug("forma do cursor não codificada erro={}", fitted.error());
    if (!fitted || !*fitted) {
      cursor_messages_log().debug(
          "forma do cursor grande demais: composta no vídeo largura={} altura={}",
          sample.shape->width(), sample.shape->height());
      state.composited.insert(id);
    } else {
      const auto& pic = *(*fitted)->picture;
      state.sent.insert(id);
      out.push_back(protocol::CursorShape{id, pic.width(), pic.height(), pic.hot_x(), pic.hot_y(),
                                          std::move((*fitted)->png)});
    }
  }
  // Looked up after the insertion, so a shape sent just now is named, while a composited one goes
  // as 0.
  out.push_back(protocol::CursorPos{sample.x, sample.y, sample.visible,
                                    sample.shape && state.sent.contains(id) ? id : 0u});
  return out;
}

}  // namespace ondix::app::host
