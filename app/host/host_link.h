// The link to the viewer in a host session: the bandwidth estimate fed with the viewer's feedback,
// the video's bitrate following it under the quality cap, and the log of troubled episodes.
// Runs on the session loop, as the context it works on.
#pragma once

#include "app/host/host_context.h"

namespace ondix::app::host {

// The viewer's transport-wide feedback: the estimate takes it, the bitrate follows.
void take_transport_feedback(HostContext& ctx, const ondix::host::ev::TransportFeedback& feedback);

// quality.set's bitrate (0: the default ceiling) becomes the estimate's cap.
void apply_quality_bitrate(HostContext& ctx, std::uint32_t max_bitrate_kbps);

// The tick: the receiver reports (loss, round-trip time) go to the estimate, and the tick's
// figures (estimate, loss, retransmission and key-frame requests a second) to the episodes' log.
void link_tick(HostContext& ctx, const std::optional<ondix::host::HostStats>& stats);

// The loss the frame-rate ladder may step down for: none while the bitrate can still give way
// (the link's loss is the estimate's to absorb), the reported loss once it is at its floor.
std::optional<double> loss_for_ladder(const HostContext& ctx,
                                      const std::optional<ondix::host::HostStats>& stats);

}  // namespace ondix::app::host
