// What the host's session loop reads of webrtcbin's statistics report. Only the GStreamer sources
// and their tests include this header.
#pragma once

#include <gst/gst.h>

#include "core/host/host_session.h"

namespace ondix::host {

// From one `get-stats` reply: the media path of the selected candidate pair, the first
// remote-inbound-rtp loss with its round-trip time, and the viewer's NACK, PLI and FIR counts
// summed over the outbound-rtp entries.
//
// The selected pair is the one the transport names ("selected-candidate-pair-id"), else the first
// pair marked nominated; never just the first pair listed. The path is relayed when either of the
// pair's candidates is a relay candidate: media through the controller's relay is relayed too.
// Candidate entries are found by the pair's ids whatever type they carry (webrtcbin 1.22 labels
// the local entry as remote and the other way round). No pair: `relay` stays unknown.
HostStats read_host_stats(const GstStructure* reply);

}  // namespace ondix::host
