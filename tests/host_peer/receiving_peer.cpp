/*
 * Runs a webrtcbin pipeline that answers a host's offer, counts decoded video frames and records
 * data-channel traffic. Signal handlers and pad callbacks write their results into one shared Impl
 * under its mutex and, where a caller may be waiting, wake the condition variable that the public
 * wait methods sleep on. Incoming video goes from webrtcbin through a decodebin to an appsink,
 * while a probe on the raw network packets can inspect or drop RTP before decryption. The
 * constructor connects the handlers before it starts the pipeline, and the destructor stops the
 * pipeline before it takes the mutex and releases the references held.
 */
#include "tests/host_peer/receiving_peer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "core/host/gst_peer_core.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace ondix::host::testing {

// State shared by the GStreamer callbacks and the public methods. The callbacks get it as a raw
// pointer and hold no share in its ownership, so it must outlive their connections.
struct ReceivingPeer::Impl {
  mutable std::mutex mutex;
  // One condition variable serves every kind of wait, so a wake-up says only that something
  // changed and each waiter checks its own predicate again.
  std::condition_variable changed;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  // Sink pad of the decodebin, held with a reference; it stays null until a stream arrives, and
  // request_key_frame does nothing while it is null.
  GstPad* decoder_sink = nullptr;
  bool gathered = false;
  bool is_connected = false;
  bool transport_feedback = false;
  std::uint64_t frames = 0;
  // Written together with the frame count, so it is empty until the first frame has been counted.
  std::optional<std::pair<int, int>> size;
  struct Channel {
    GstWebRTCDataChannel* channel = nullptr;
    bool open = false;
    std::vector<std::string> texts;
    std::uint64_t bytes = 0;
  };
  // Keyed by label. The callbacks use operator[], so whichever comes first creates the entry, and
  // an entry can exist before its channel pointer is set.
  std::map<std::string, Channel> channels;
  bool keep_texts = true;
  std::vector<GstElement*> jitterbuffers;  // owned references
  // -1 means disarmed: it can't equal a received payload type, which is masked to 0..127.
  int drop_payload_type = -1;              // armed by drop_next_packet
  std::uint64_t dropped = 0;
  int watch_payload_type = -1;  // armed by watch_header_extension
  std::uint8_t watch_id = 0;
  ReceivingPeer::HeaderExtensions extensions;

  // Blocks until the predicate holds or the limit passes, and returns the predicate's final value.
  // The predicate runs with the mutex held, so it may read the fields directly but must not lock
  // the mutex again.
  template <class P>
  bool wait(std::chrono::milliseconds limit, P pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
  void notify() { changed.notify_all(); }
};

namespace {

using Impl = ReceivingPeer::Impl;

// Runs for each sample the appsink announces. It counts the frame and keeps its dimensions, with 0
// standing in for a width or height the caps don't give.
GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  int w = 0, h = 0;
  // The caps belong to the sample, so they are read before the sample is released.
  if (GstCaps* caps = gst_sample_get_caps(sample)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
  }
  gst_sample_unref(sample);
  {
    std::lock_guard lock(impl->mutex);
    ++impl->frames;
    impl->size = std::make_pair(w, h);
  }
  impl->notify();
  return GST_FLOW_OK;
}

// Ends a decoded video stream in an appsink. Pads of other media types are left unlinked.
void on_decoded_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A new pad may have no negotiated caps yet; the query then gives what it could produce, which
  // is enough to tell the media type.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const bool video =
      caps && g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
  if (caps) gst_caps_unref(caps);
  if (!video) return;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // Without clock sync, frames are counted as they come out of the decoder instead of at their
  // presentation time. At most two are queued, and older ones are discarded so that a slow reader
  // can't stall the decoder.
  g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, "max-buffers", 2, "drop", TRUE, nullptr);
  GstAppSinkCallbacks cb{};
  cb.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, impl, nullptr);
  gst_bin_add(GST_BIN(impl->pipeline), sink);
  // An element added to a running pipeline starts in the NULL state; it has to catch up with its
  // parent before it can accept data.
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

// Gives a received stream its own decodebin, whose output pads appear later and are handled by
// on_decoded_pad. Pads that aren't sources carry no received media and are ignored.
void on_incoming_stream(GstElement*, GstPad* pad, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* decode = gst_element_factory_make("decodebin", nullptr);
  g_signal_connect(decode, "pad-added", G_CALLBACK(on_decoded_pad), impl);
  gst_bin_add(GST_BIN(impl->pipeline), decode);
  gst_element_sync_state_with_parent(decode);
  GstPad* sinkpad = gst_element_get_static_pad(decode, "sink");
  gst_pad_link(pad, sinkpad);
  std::lock_guard lock(impl->mutex);
  impl->decoder_sink = sinkpad;  // keeps the reference
}

// The data of one-byte header extension `id` in the RTP packet `p`, if it carries one.
std::optional<std::vector<std::uint8_t>> one_byte_extension(const std::vector<std::uint8_t>& p,
                                                            std::uint8_t id) {
  // An RTP header has at least 12 bytes, and bit 0x10 of the first one says that a header
  // extension follows.
  if (p.size() < 12 || !(p[0] & 0x10)) return std::nullopt;
  // Each contributing source listed in the low four bits adds 4 bytes before the extension: a
  // first byte of 0x92 has two, so the extension starts at 12 + 8 = 20.
  std::size_t at = 12 + 4 * std::size_t{p[0] & 0x0Fu};
  if (p.size() < at + 4 || p[at] != 0xBE || p[at + 1] != 0xDE) return std::nullopt;
  // The length field counts 32-bit words after the 4-byte extension header. With the extension at
  // 12 and a length of 1, the end is 12 + 4 + 4 = 20.
  const std::size_t end = at + 4 + 4 * (std::size_t{p[at + 2]} << 8 | p[at + 3]);
  if (p.size() < end) return std::nullopt;
  for (at += 4; at < end;) {
    const std::uint8_t head = p[at];
    if (head == 0) {  // padding
      ++at;
      continue;
    }
    // The low four bits hold the data length minus one and the high four the id: 0x31 is id 3 with
    // 2 data bytes, so the next element starts 3 bytes on.
    const std::size_t len = (head & 0x0Fu) + 1;
    // Id 15 is reserved and ends the parsing; an element that would run past the extension is
    // rejected before its bytes are read.
    if ((head >> 4) == 15 || at + 1 + len > end) return std::nullopt;
    if ((head >> 4) == id)
      return std::vector<std::uint8_t>(p.begin() + at + 1, p.begin() + at + 1 + len);
    at += 1 + len;
  }
  return std::nullopt;
}

// Sees each buffer as nicesrc delivers it, with STUN, DTLS and RTP mixed together. Whatever isn't
// recognised as RTP passes untouched.
GstPadProbeReturn on_network_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  std::uint8_t head[2] = {0, 0};
  if (gst_buffer_extract(buffer, 0, head, 2) != 2 || gst_buffer_get_size(buffer) < 12)
    return GST_PAD_PROBE_OK;
  // RTP version 2 (STUN and DTLS start lower); the payload type without the marker bit.
  if ((head[0] >> 6) != 2) return GST_PAD_PROBE_OK;
  std::lock_guard lock(impl->mutex);
  // The watch comes before the drop, so a packet about to be discarded is still counted here. A
  // second byte of 0xE0 gives payload type 0x60, which is 96.
  if (impl->watch_payload_type == (head[1] & 0x7F)) {
    std::vector<std::uint8_t> packet(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, packet.data(), packet.size());
    ++impl->extensions.packets;
    if (auto found = one_byte_extension(packet, impl->watch_id))
      impl->extensions.found.push_back(std::move(*found));
  }
  if (impl->drop_payload_type != (head[1] & 0x7F)) return GST_PAD_PROBE_OK;
  // Disarms itself at the first match, so one call to drop_next_packet costs exactly one packet.
  impl->drop_payload_type = -1;
  ++impl->dropped;
  return GST_PAD_PROBE_DROP;
}

// Turns on NACK for the transceiver when webrtcbin announces it, so that lost packets are asked
// for again.
void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer) {
  g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

// Called for elements added at any depth of the pipeline, which is how the ones webrtcbin creates
// internally are reached. They are recognised by factory name, since their instance names are
// generated.
void on_deep_element(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
  if (g_str_equal(name, "nicesrc")) {
    if (GstPad* src = gst_element_get_static_pad(element, "src")) {
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_network_packet, impl, nullptr);
      gst_object_unref(src);
    }
  } else if (g_str_equal(name, "rtpsession")) {
    // A new sender's packets wait for a second one in sequence before they count; an RTX
    // stream that repairs a single loss sends only one and would never count. A browser takes
    // it at once.
    g_object_set(element, "probation", 0u, nullptr);
  } else if (g_str_equal(name, "rtpjitterbuffer")) {
    // Ask only for packets missing from a gap: by default the buffer also asks for the next
    // packet whenever it is later than the estimated spacing, which video sent in bursts of a
    // frame always is.
    g_object_set(element, "rtx-next-seqnum", FALSE, nullptr);
    std::lock_guard lock(impl->mutex);
    // The extra reference lets repairs read the statistics even if webrtcbin has removed the
    // element; the destructor gives it back.
    impl->jitterbuffers.push_back(GST_ELEMENT(gst_object_ref(element)));
  }
}

void on_channel_open(GstWebRTCDataChannel* ch, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  {
    std::lock_guard lock(impl->mutex);
    impl->channels[label ? label : ""].open = true;
  }
  g_free(label);
  impl->notify();
}

// Counts a text message's bytes without a terminator, and stores the text itself only while
// keep_texts is on.
void on_text(GstWebRTCDataChannel* ch, gchar* text, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  {
    std::lock_guard lock(impl->mutex);
    auto& c = impl->channels[label ? label : ""];
    if (impl->keep_texts) c.texts.emplace_back(text ? text : "");
    c.bytes += text ? strlen(text) : 0;
  }
  g_free(label);
  impl->notify();
}

// Binary messages are counted but not stored; they share the byte total with text messages.
void on_data(GstWebRTCDataChannel* ch, GBytes* bytes, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  {
    std::lock_guard lock(impl->mutex);
    impl->channels[label ? label : ""].bytes += bytes ? g_bytes_get_size(bytes) : 0;
  }
  g_free(label);
  impl->notify();
}

// Registers a channel opened by the remote side and connects its handlers. The reference taken
// here keeps the channel usable by the send methods until the destructor.
void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  gchar* label = nullptr;
  GstWebRTCDataChannelState state{};
  g_object_get(ch, "label", &label, "ready-state", &state, nullptr);
  {
    std::lock_guard lock(impl->mutex);
    auto& c = impl->channels[label ? label : ""];
    c.channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch));
    // A channel can arrive already open, in which case its on-open signal would not reach the
    // handler connected below.
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) c.open = true;
  }
  g_free(label);
  g_signal_connect(ch, "on-open", G_CALLBACK(on_channel_open), impl);
  g_signal_connect(ch, "on-message-string", G_CALLBACK(on_text), impl);
  g_signal_connect(ch, "on-message-data", G_CALLBACK(on_data), impl);
  impl->notify();
}

// Records that gathering has completed, which answer waits for. The flag is never cleared, so a
// later answer on the same peer doesn't wait again.
void on_gathering(GObject* w, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GstWebRTCICEGatheringState s{};
  g_object_get(w, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard lock(impl->mutex);
    impl->gathered = true;
  }
  impl->notify();
}

void on_connection(GObject* w, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GstWebRTCPeerConnectionState s{};
  g_object_get(w, "connection-state", &s, nullptr);
  {
    std::lock_guard lock(impl->mutex);
    // Follows the state in both directions: it goes back to false when the connection is lost or
    // closed.
    impl->is_connected = s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  }
  impl->notify();
}

// Emits a webrtcbin action signal and blocks until its promise is settled, which makes negotiation
// steps run in sequence. Null means there was no reply structure, which is not by itself a
// failure.
GstStructure* run_promise(GstElement* w, const char* signal, gpointer arg) {
  GstPromise* p = gst_promise_new();
  if (arg)
    g_signal_emit_by_name(w, signal, arg, p);
  else
    g_signal_emit_by_name(w, signal, nullptr, p);
  GstStructure* out = nullptr;
  if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
    if (const GstStructure* r = gst_promise_get_reply(p)) out = gst_structure_copy(r);
  gst_promise_unref(p);
  return out;
}

}  // namespace

ReceivingPeer::ReceivingPeer(std::string bind_address) : impl_(std::make_shared<Impl>()) {
  static std::once_flag once;
  // GStreamer is initialised once per process, however many peers a test creates.
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  impl_->pipeline = gst_pipeline_new(nullptr);
  impl_->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(impl_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(impl_->pipeline), impl_->webrtc);
  // The agent comes back with a reference that is released below. Its address has to be set before
  // an answer starts the gathering.
  GstObject* ice = nullptr;
  g_object_get(impl_->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    // As the host does: no UPnP discovery on the machine's other interfaces.
    ondix::host::disable_upnp(ice);
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", bind_address.c_str(), &ok);
    gst_object_unref(ice);
  }
  // The handlers receive a plain pointer to Impl, which is why the destructor disconnects them
  // before impl_ can go away.
  g_signal_connect(impl_->webrtc, "pad-added", G_CALLBACK(on_incoming_stream), impl_.get());
  g_signal_connect(impl_->webrtc, "on-new-transceiver", G_CALLBACK(on_new_transceiver), nullptr);
  g_signal_connect(impl_->pipeline, "deep-element-added", G_CALLBACK(on_deep_element), impl_.get());
  g_signal_connect(impl_->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), impl_.get());
  g_signal_connect(impl_->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering),
                   impl_.get());
  g_signal_connect(impl_->webrtc, "notify::connection-state", G_CALLBACK(on_connection),
                   impl_.get());
  // webrtcbin carries out negotiation only once it has been started, so the pipeline runs before
  // an offer is applied.
  gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING);
}

ReceivingPeer::~ReceivingPeer() {
  // Stopping comes before locking: the state change waits for the streaming threads, and one of
  // them may be in on_sample waiting for this mutex. In the reverse order the two would block each
  // other.
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  std::lock_guard lock(impl_->mutex);
  for (auto& [_, c] : impl_->channels)
    if (c.channel) {
      g_signal_handlers_disconnect_by_data(c.channel, impl_.get());
      gst_object_unref(c.channel);
    }
  if (impl_->decoder_sink) gst_object_unref(impl_->decoder_sink);
  for (GstElement* j : impl_->jitterbuffers) gst_object_unref(j);
  // The webrtcbin pointer is borrowed from the pipeline, so its handlers are disconnected before
  // the pipeline is released.
  g_signal_handlers_disconnect_by_data(impl_->webrtc, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->pipeline, impl_.get());
  gst_object_unref(impl_->pipeline);
}

namespace {
// A browser answers the offer's transport-wide sequence numbers with its own extmap line and then
// reports each packet's arrival; the stack's answer leaves the line out. Echoing it lets this
// peer's RTP session read the numbers and send the reports (see `send_transport_feedback`).
void echo_transport_cc(const GstSDPMessage* offer, GstSDPMessage* answer) {
  // Media sections are matched by index, as an SDP answer lists them in the order of the offer.
  for (guint m = 0; m < gst_sdp_message_medias_len(offer) && m < gst_sdp_message_medias_len(answer);
       ++m) {
    const GstSDPMedia* in = gst_sdp_message_get_media(offer, m);
    for (guint a = 0; a < gst_sdp_media_attributes_len(in); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(in, a);
      // The attribute is copied whole, so the answer keeps the extension id the offer chose: an
      // offered extmap with id 3 is answered with id 3.
      if (g_strcmp0(attr->key, "extmap") == 0 && attr->value &&
          strstr(attr->value, kTransportCcUri))
        gst_sdp_media_add_attribute(const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m)),
                                    "extmap", attr->value);
    }
  }
}
}  // namespace

// Runs the answering side's exchange in its required order: remote description, create the answer,
// local description, then gathering. Text that yields no message, a missing answer or a missing
// local description gives an empty string.
std::string ReceivingPeer::answer(const std::string& offer_sdp) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(offer_sdp.c_str(), &msg);
  if (!msg) return {};
  // The session description takes over the parsed message, so msg must not be freed separately and
  // goes with the offer below.
  auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  if (GstStructure* r = run_promise(impl_->webrtc, "set-remote-description", offer))
    gst_structure_free(r);
  gst_webrtc_session_description_free(offer);
  GstStructure* reply = run_promise(impl_->webrtc, "create-answer", nullptr);
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply)
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (reply) gst_structure_free(reply);
  if (!answer) return {};
  // The line is added before the local description is set, because webrtcbin configures its RTP
  // session from what is set there. The offer is parsed afresh since the first copy has been
  // freed.
  if (impl_->transport_feedback) {
    GstSDPMessage* offered = nullptr;
    gst_sdp_message_new_from_text(offer_sdp.c_str(), &offered);
    if (offered) {
      echo_transport_cc(offered, answer->sdp);
      gst_sdp_message_free(offered);
    }
  }
  if (GstStructure* r = run_promise(impl_->webrtc, "set-local-description", answer))
    gst_structure_free(r);
  gst_webrtc_session_description_free(answer);
  impl_->wait(std::chrono::seconds(5), [&] { return impl_->gathered; });
  GstWebRTCSessionDescription* local = nullptr;
  // Read back after the wait, because the description made by create-answer was built before the
  // candidates were gathered.
  g_object_get(impl_->webrtc, "local-description", &local, nullptr);
  if (!local) return {};
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string out = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(local);
  return out;
}

void ReceivingPeer::add_candidate(std::uint32_t mline, const std::string& candidate) {
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mline, candidate.c_str());
}

std::uint64_t ReceivingPeer::frames_decoded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::optional<std::pair<int, int>> ReceivingPeer::frame_size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->size;
}

// Here n is a total since construction, not a count from this call: to see 5 more frames after 20,
// wait for 25.
bool ReceivingPeer::wait_frames(std::uint64_t n, std::chrono::milliseconds limit) {
  return impl_->wait(limit, [&] { return impl_->frames >= n; });
}

// Does nothing until a video stream has arrived. The pad is referenced under the mutex and the
// event is sent outside it, so callbacks that need the mutex aren't held up.
void ReceivingPeer::request_key_frame() {
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->decoder_sink) pad = GST_PAD(gst_object_ref(impl_->decoder_sink));
  }
  if (!pad) return;
  // Upstream from the decoder into webrtcbin, whose RTP session sends it as a PLI.
  GstEvent* e = gst_event_new_custom(
      GST_EVENT_CUSTOM_UPSTREAM,
      gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr));
  // The decoder's sink pad is linked to webrtcbin's source pad; an upstream event has to be sent
  // to that one to travel into webrtcbin.
  GstPad* peer = gst_pad_get_peer(pad);
  if (peer) {
    gst_pad_send_event(peer, e);
    gst_object_unref(peer);
  } else {
    // Sending hands the event over, so it is released here only when there was no peer to send it
    // to.
    gst_event_unref(e);
  }
  gst_object_unref(pad);
}

void ReceivingPeer::send_transport_feedback() { impl_->transport_feedback = true; }

void ReceivingPeer::set_latency(std::chrono::milliseconds latency) {
  g_object_set(impl_->webrtc, "latency", static_cast<guint>(latency.count()), nullptr);
}

// Arms the probe for one packet. Calling it again before a match replaces the payload type instead
// of adding a second drop. Values above 127 never match.
void ReceivingPeer::drop_next_packet(std::uint8_t payload_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->drop_payload_type = payload_type;
}

// Changing the watch leaves the earlier packet count and data in place, so results from both would
// be mixed.
void ReceivingPeer::watch_header_extension(std::uint8_t payload_type, std::uint8_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->watch_payload_type = payload_type;
  impl_->watch_id = id;
}

ReceivingPeer::HeaderExtensions ReceivingPeer::header_extensions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->extensions;
}

// Adds up the statistics of all the jitter buffers seen so far. The drop count is taken first, so
// it may be slightly older than the other numbers.
ReceivingPeer::Repairs ReceivingPeer::repairs() const {
  std::vector<GstElement*> buffers;
  Repairs out;
  {
    std::lock_guard lock(impl_->mutex);
    out.dropped = impl_->dropped;
    // Own references let the statistics be read without the mutex, which the probe needs for each
    // RTP packet.
    for (GstElement* j : impl_->jitterbuffers) buffers.push_back(GST_ELEMENT(gst_object_ref(j)));
  }
  for (GstElement* j : buffers) {
    GstStructure* stats = nullptr;
    g_object_get(j, "stats", &stats, nullptr);
    if (stats) {
      guint64 v = 0;
      if (gst_structure_get_uint64(stats, "rtx-count", &v)) out.requested += v;
      if (gst_structure_get_uint64(stats, "rtx-success-count", &v)) out.repaired += v;
      if (gst_structure_get_uint64(stats, "num-lost", &v)) out.lost += v;
      gst_structure_free(stats);
    }
    gst_object_unref(j);
  }
  return out;
}

// Both conditions are needed: on_channel_open can mark an entry open before on_data_channel has
// stored the pointer that the send methods use.
bool ReceivingPeer::wait_channel(const std::string& label, std::chrono::milliseconds limit) {
  return impl_->wait(limit, [&] {
    auto it = impl_->channels.find(label);
    return it != impl_->channels.end() && it->second.open && it->second.channel;
  });
}

// Returns false for an unknown label or when the channel refuses the message. It doesn't wait for
// the channel to open, so call wait_channel first.
bool ReceivingPeer::send_text(const std::string& label, const std::string& text) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end() || !it->second.channel) return false;
    // A reference of its own lets the send run after the mutex is released, while the message
    // handlers go on recording.
    ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(it->second.channel));
  }
  const bool ok = gst_webrtc_data_channel_send_string_full(ch, text.c_str(), nullptr);
  gst_object_unref(ch);
  return ok;
}

std::uint64_t ReceivingPeer::buffered_amount(const std::string& label) const {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end() || !it->second.channel) return 0;
    ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(it->second.channel));
  }
  guint64 amount = 0;
  g_object_get(ch, "buffered-amount", &amount, nullptr);
  gst_object_unref(ch);
  return amount;
}

bool ReceivingPeer::send_bytes(const std::string& label, const std::vector<std::uint8_t>& bytes) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->channels.find(label);
    if (it == impl_->channels.end() || !it->second.channel) return false;
    ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(it->second.channel));
  }
  // The bytes are copied, so the caller's vector need not outlive the call; an empty vector makes
  // an empty message.
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  const bool ok = gst_webrtc_data_channel_send_data_full(ch, b, nullptr);
  g_bytes_unref(b);
  gst_object_unref(ch);
  return ok;
}

// Affects messages from now on; texts already stored stay available.
void ReceivingPeer::keep_texts(bool keep) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_texts = keep;
}

// Returns a copy, oldest message first, and doesn't clear the record, so a later call returns the
// same texts again.
std::vector<std::string> ReceivingPeer::texts(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->channels.find(label);
  return it == impl_->channels.end() ? std::vector<std::string>{} : it->second.texts;
}

// Covers text and binary messages together; an unknown label reads as 0.
std::uint64_t ReceivingPeer::bytes_received(const std::string& label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->channels.find(label);
  return it == impl_->channels.end() ? 0 : it->second.bytes;
}

// Counts stored texts, so messages that arrive while keep_texts is off don't bring it closer to n.
bool ReceivingPeer::wait_texts(const std::string& label, std::size_t n,
                               std::chrono::milliseconds limit) {
  return impl_->wait(limit, [&] {
    auto it = impl_->channels.find(label);
    return it != impl_->channels.end() && it->second.texts.size() >= n;
  });
}

// Compares the running total for the label: with 100 bytes already received, waiting for 50 more
// takes n = 150. Unlike wait_texts, it also works with keep_texts off.
bool ReceivingPeer::wait_bytes(const std::string& label, std::uint64_t n,
                               std::chrono::milliseconds limit) {
  return impl_->wait(limit, [&] {
    auto it = impl_->channels.find(label);
    return it != impl_->channels.end() && it->second.bytes >= n;
  });
}

bool ReceivingPeer::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->is_connected;
}

}  // namespace ondix::host::testing
