// The host's peer connection on GStreamer webrtcbin:
//
//   appsrc (H.264 byte-stream AUs) → rtph264pay → capsfilter (RTP caps) → queue → identity
//     → webrtcbin
//
// The queue and the identity pace the video: the identity's handoff, in the queue's thread,
// holds each packet until the pacer lets it go (pacer.h). The data channels go through SCTP
// inside webrtcbin and are not paced.
//
// GStreamer calls us on its own threads; those callbacks only post events (`Core::post_wait`),
// never touch the session's state beyond a lock held for a copy. Posting goes through a small
// bounded staging list drained by one task on the runtime into the session's event queue, so a
// callback of the connection can wait for room (the queue's back-pressure) without blocking a
// runtime thread, and a close can always release a waiting callback. The channels' reader never
// waits (webrtcbin queues every message for its one thread without bound): its messages have
// bounds of their own in the same list (see host_session.h).
#include "core/host/gst_peer_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtp/gstrtphdrext.h>

#include <algorithm>
#include <span>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/log.h"
#include "core/host/sdp_text.h"
#include "core/pake/sdp_fingerprint.h"
#include "core/protocol/pointer_packet.h"

namespace ondix::host {

namespace {

spdlog::logger& logger() {
  static auto& l = ondix::log::get("ondix_core::host");
  return l;
}

constexpr std::size_t kStagingCapacity = 64;
// How long the drops of "control" and "pointer" must have stopped for an episode to end.
constexpr std::chrono::seconds kEpisodeQuiet{1};
constexpr std::uint8_t kPayloadType = 102;
constexpr const char* kStreamId = "ondix-tela";
constexpr const char* kTrackId = "ondix-video";
constexpr std::uint64_t kFileLowThreshold = 262144;

std::string rtp_caps_text(std::uint32_t ssrc, bool feedback) {
  std::string caps = fmt::format(
      "application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
      "level-asymmetry-allowed=(string)1,ssrc=(uint){}",
      kPayloadType, ssrc);
  if (feedback)
    caps += fmt::format(
        ",rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-nack=(boolean)true,"
        "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
        "extmap-{}=(string){},extmap-{}=(string){}",
        kPlayoutDelayOfferId, kPlayoutDelayUri, kTransportCcOfferId, kTransportCcUri);
  return caps;
}

struct SignalRef {
  std::shared_ptr<Core> core;
  int kind = -1;
};
void free_ref(gpointer data, GClosure*) { delete static_cast<SignalRef*>(data); }

template <class F>
void connect(gpointer instance, const char* signal, F callback, std::shared_ptr<Core> core,
             int kind = -1) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback),
                        new SignalRef{std::move(core), kind}, free_ref, GConnectFlags(0));
}

HostConnectionState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return HostConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return HostConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return HostConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return HostConnectionState::Closed;
    default:
      return HostConnectionState::Connecting;
  }
}

// --- GStreamer callbacks (GStreamer's threads): post only ---

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& core = *static_cast<SignalRef*>(data)->core;
  signaling::IceCandidate c;
  c.candidate = candidate ? candidate : "";
  c.sdp_mline_index = static_cast<std::uint16_t>(mline);
  {
    std::lock_guard lock(core.state_mutex);
    if (mline < core.local_mids.size() && !core.local_mids[mline].empty())
      c.sdp_mid = core.local_mids[mline];
    c.username_fragment = core.local_ufrag;
  }
  auto typ = c.candidate.find(" typ ");
  logger().debug("candidato ICE local tipo={}",
                 typ == std::string::npos
                     ? "?"
                     : c.candidate.substr(typ + 5, c.candidate.find(' ', typ + 5) - typ - 5));
  core.post_wait(ev::LocalIceCandidate{std::move(c)});
}

void on_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
  auto& core = *static_cast<SignalRef*>(data)->core;
  GstWebRTCICEGatheringState state{};
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  core.gathered.store(true);
  core.gathered_notify.notify_one();
  core.post_wait(ev::IceGatheringComplete{});
}

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  auto& core = *static_cast<SignalRef*>(data)->core;
  GstWebRTCPeerConnectionState state{};
  g_object_get(webrtc, "connection-state", &state, nullptr);
  static constexpr const char* kNames[] = {"new",          "connecting", "connected",
                                           "disconnected", "failed",     "closed"};
  const auto index = static_cast<std::size_t>(state);
  logger().info("estado da conexão do host state={}", index < 6 ? kNames[index] : "?");
  const auto mapped = map_state(state);
  // The DTLS handshake is over once the connection is up: keep the peer's certificate before
  // anyone can act on "connected".
  if (mapped == HostConnectionState::Connected) core.capture_remote_certificate();
  core.connected_watch_value.store(mapped == HostConnectionState::Connected);
  core.post_wait(ev::ConnectionState{mapped});
}

// The channel's reader: opens on the opened notification or on a message that comes first.
void channel_opened(Core& core, DataChannelKind kind) {
  auto& slot = core.slots[static_cast<int>(kind)];
  {
    std::lock_guard lock(core.state_mutex);
    if (slot.opened) return;
    slot.opened = true;
  }
  if (kind == DataChannelKind::File && slot.channel)
    g_object_set(slot.channel, "buffered-amount-low-threshold", guint64{kFileLowThreshold},
                 nullptr);
  core.capture_remote_certificate();
  core.register_open(kind, true);
  core.post_wait(ev::ChannelOpen{kind});
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  auto* ref = static_cast<SignalRef*>(data);
  channel_opened(*ref->core, static_cast<DataChannelKind>(ref->kind));
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  auto* ref = static_cast<SignalRef*>(data);
  auto kind = static_cast<DataChannelKind>(ref->kind);
  {
    std::lock_guard lock(ref->core->state_mutex);
    auto& slot = ref->core->slots[ref->kind];
    if (slot.ended) return;
    slot.ended = true;
  }
  ref->core->register_open(kind, false);
  ref->core->post_wait(ev::ChannelClosed{kind});
}

void channel_message(Core& core, DataChannelKind kind, std::span<const std::uint8_t> bytes) {
  if (core.reading_ended()) {
    if (kind != DataChannelKind::File) core.count_read_after_end();
    return;
  }
  channel_opened(core, kind);
  switch (kind) {
    case DataChannelKind::Control: {
      auto r = protocol::parse_control_message(bytes);
      if (r.ok()) {
        if (is_controller_input(r.value()) && core.take_input(r.value())) break;
        core.post_message(ev::Control{std::move(r.value())});
      } else {
        const auto text = r.error().text();
        logger().warn("mensagem inválida no control error={}", text);
        core.post_message(ev::InvalidControl{text});
      }
      break;
    }
    case DataChannelKind::Pointer: {
      if (bytes.size() != protocol::kPointerPacketSize) {
        logger().debug("pacote pointer com tamanho errado len={}", bytes.size());
        return;
      }
      ev::PointerMove m;
      m.x = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
      m.y = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
      m.sequence =
          static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8 |
          static_cast<std::uint32_t>(bytes[6]) << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
      {
        std::lock_guard lock(core.state_mutex);
        auto& last = core.slots[1].last_sequence;
        if (last && m.sequence < *last) return;
        last = m.sequence;
      }
      if (core.take_pointer(m.x, m.y)) break;
      core.post_message(m);
      break;
    }
    case DataChannelKind::File:
      core.post_file(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      break;
  }
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto* ref = static_cast<SignalRef*>(data);
  std::string_view s = text ? text : "";
  channel_message(*ref->core, static_cast<DataChannelKind>(ref->kind),
                  {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto* ref = static_cast<SignalRef*>(data);
  gsize n = 0;
  const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
  channel_message(*ref->core, static_cast<DataChannelKind>(ref->kind), {p, p ? n : 0});
}

void on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
  auto* ref = static_cast<SignalRef*>(data);
  if (ref->kind == static_cast<int>(DataChannelKind::File)) ref->core->post_buffered_low();
}

// A screen is watched as it changes: the receiver is told to show every frame as soon as it is
// decoded (playout delay at least 0 and at most 0, in units of 10 ms) instead of holding frames
// back to smooth their pace, which would add the hold to every frame and drop the frames that
// meet in one display refresh.
bool add_playout_delay(GstBuffer** buffer, guint8 id) {
  static constexpr guint8 kNoDelay[3] = {0, 0, 0};
  *buffer = gst_buffer_make_writable(*buffer);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(*buffer, GST_MAP_READWRITE, &rtp)) return true;
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, kNoDelay, sizeof kNoDelay);
  gst_rtp_buffer_unmap(&rtp);
  return true;
}

GstPadProbeReturn on_rtp_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const guint8 id = static_cast<Core*>(data)->playout_delay_id.load();
  if (id == 0) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    add_playout_delay(&buffer, id);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    auto* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer id) {
          return static_cast<gboolean>(
              add_playout_delay(buffer, static_cast<guint8>(GPOINTER_TO_UINT(id))));
        },
        GUINT_TO_POINTER(id));
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

// webrtcbin puts a clocksync that syncs to the clock before each media input: it holds every
// buffer until the pipeline's running time reaches the buffer's time stamp. The frames come from
// a live capture and are written the moment they are ready, so holding them only adds delay;
// and the running time stalls while the pipeline regains its state after webrtcbin adds an
// element, which would add the stall to every later frame. The elements are set as they are
// added (on the thread adding them).
void on_element_added(GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "clocksync"))
    g_object_set(element, "sync", FALSE, nullptr);
}

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* s = gst_event_get_structure(event);
    if (s && gst_structure_has_name(s, "GstForceKeyUnit"))
      static_cast<Core*>(data)->keyframe_asked();
  }
  return GST_PAD_PROBE_OK;
}

// --- Pacing and the key frames that leave (the pacing queue's thread) ---

void note_key_frame(Core& core, GstBuffer* buffer, std::chrono::steady_clock::time_point at) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  // Only the payload's first bytes matter, and the payload's mapping ends with the unmap.
  std::array<std::uint8_t, 4> head{};
  const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
  const std::size_t n =
      payload ? std::min<std::size_t>(head.size(), gst_rtp_buffer_get_payload_len(&rtp)) : 0;
  std::copy_n(payload, n, head.begin());
  const std::uint32_t time = gst_rtp_buffer_get_timestamp(&rtp);
  const std::uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  const std::span<const std::uint8_t> bytes(head.data(), n);
  if (!starts_key_frame(bytes) || core.key_rtp_time == time) return;
  core.key_rtp_time = time;
  core.key_seq.store(seq);
  std::lock_guard lock(core.key_mutex);
  core.key_limiter.key_frame_sent(at);
}

// The queue hands a frame's packets on as one list, which leaves its level before the identity
// sees the first of them: the pacer's backlog counts the rest of the list too.
GstPadProbeReturn on_pace_queue_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
    core.pace_in_hand = gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  else if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
    core.pace_in_hand = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  return GST_PAD_PROBE_OK;
}

void on_pace(GstElement*, GstBuffer* buffer, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  const gsize bytes = gst_buffer_get_size(buffer);
  guint queued = 0;
  if (core.pace_queue) g_object_get(core.pace_queue, "current-level-bytes", &queued, nullptr);
  const std::uint64_t backlog =
      std::uint64_t{queued} + std::max<std::uint64_t>(core.pace_in_hand, bytes);
  core.pace_in_hand -= std::min<std::uint64_t>(core.pace_in_hand, bytes);
  const std::uint64_t rate = core.pacing_bps.load();
  std::chrono::steady_clock::time_point at;
  {
    std::unique_lock lock(core.pace_mutex);
    at = core.pacer.release_at(std::chrono::steady_clock::now());
    core.pace_wake.wait_until(lock, at, [&] { return core.pace_stopping; });
    // Charged at the planned time: a late wake-up is caught up, not added to every later packet.
    core.pacer.sent(at, bytes, rate, backlog);
  }
  note_key_frame(core, buffer, at);
}

// A retransmission of a packet sent before the last key frame repairs a picture that the key
// frame replaces: the request is dropped instead of spending the path on it. So is one over the
// retransmission budget. One granted is charged to the pacer.
GstPadProbeReturn on_rtx_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  guint seqnum = 0;
  if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest") ||
      !gst_structure_get_uint(s, "seqnum", &seqnum))
    return GST_PAD_PROBE_OK;
  auto& core = *static_cast<Core*>(data);
  const std::int32_t key = core.key_seq.load();
  if (key >= 0 && seq_before(static_cast<std::uint16_t>(seqnum), static_cast<std::uint16_t>(key)))
    return GST_PAD_PROBE_DROP;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t rate = core.pacing_bps.load();
  {
    std::lock_guard lock(core.rtx_mutex);
    if (!core.rtx_budget.take(now, rate)) return GST_PAD_PROBE_DROP;
  }
  // The resend leaves now; the video's next packets wait for it (a request carries no size: the
  // budget's packet size stands for it).
  std::lock_guard lock(core.pace_mutex);
  core.pacer.charge(now, RetransmitBudget::kPacketBytes, rate);
  return GST_PAD_PROBE_OK;
}

// webrtcbin makes the retransmission sender (rtprtxsend) itself, deep inside its RTP bin, with a
// history of 500 packets whatever their age: bound it in time, and filter its requests.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory ||
      !g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtprtxsend"))
    return;
  g_object_set(element, "max-size-time", kRtxHistoryMs, nullptr);
  if (GstPad* src = gst_element_get_static_pad(element, "src")) {
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_rtx_request, data, nullptr);
    gst_object_unref(src);
  }
}

// webrtcbin keeps its SCTP elements out of the pipeline's state changes until the DTLS transport
// connects, then brings them to the pipeline's state from the DTLS thread. A connection made
// while the pipeline goes down (a session ended right after its handshake) leaves them running
// after the pipeline reached NULL: the encoder's source task then waits on its queue for good,
// and the last unref, which joins that task, never returns. Everything is stopped here, one by
// one; with the pipeline at NULL no transport connects any more.
void stop_late_elements(GstElement* pipeline) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        // Already at NULL, it changes nothing.
        gst_element_set_state(GST_ELEMENT(g_value_get_object(&item)), GST_STATE_NULL);
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

gboolean on_key_timer(GstClock*, GstClockTime, GstClockID, gpointer data) {
  if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) core->keyframe_due();
  return TRUE;
}

// The viewer's transport-wide feedback, as the RTP session matched it with the packets it sent:
// one event per report. Packets the session could not match (sent before it kept them) carry no
// send time and are left out. Dropped when the staging list is full: the RTCP thread must not
// wait, and the next report follows within a tenth of a second.
GstPadProbeReturn on_transport_feedback(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  if (!s || !gst_structure_has_name(s, "RTPTWCCPackets")) return GST_PAD_PROBE_OK;
  // The list is a GValueArray (deprecated by GLib, still what the RTP session sends).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GValue* list = gst_structure_get_value(s, "packets");
  if (!list || !G_VALUE_HOLDS(list, g_value_array_get_type())) return GST_PAD_PROBE_OK;
  const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(list));
  if (!array) return GST_PAD_PROBE_OK;
  ev::TransportFeedback feedback;
  for (guint i = 0; i < array->n_values; ++i) {
    const GValue* v = &array->values[i];
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* p = gst_value_get_structure(v);
    guint64 local = GST_CLOCK_TIME_NONE, remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    if (!gst_structure_get(p, "local-ts", G_TYPE_UINT64, &local, "remote-ts", G_TYPE_UINT64,
                           &remote, "size", G_TYPE_UINT, &size, "lost", G_TYPE_BOOLEAN, &lost,
                           nullptr) ||
        !GST_CLOCK_TIME_IS_VALID(local))
      continue;
    ev::TransportFeedback::Packet packet{static_cast<std::int64_t>(local), std::nullopt, size};
    if (!lost && GST_CLOCK_TIME_IS_VALID(remote))
      packet.arrived_ns = static_cast<std::int64_t>(remote);
    feedback.packets.push_back(packet);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!feedback.packets.empty()) static_cast<Core*>(data)->post_nowait(std::move(feedback));
  return GST_PAD_PROBE_OK;
}

}  // namespace

// --- Core ---

Core::Core(boost::asio::any_io_executor ex_, std::shared_ptr<HostEventQueue> events_)
    : ex(ex_), events(std::move(events_)), pump_notify(ex_), gathered_notify(ex_) {}

void Core::post_wait(HostEvent e) {
  {
    std::unique_lock lock(staging_mutex);
    staging_room.wait(lock, [&] { return staging_closed || staged_connection < kStagingCapacity; });
    if (staging_closed) return;
    staging.push_back({std::move(e), Intake::Connection, 0});
    ++staged_connection;
  }
  pump_notify.notify_one();
}

void Core::post_nowait(HostEvent e) {
  {
    std::lock_guard lock(staging_mutex);
    if (staging_closed || staged_connection >= kStagingCapacity) return;
    staging.push_back({std::move(e), Intake::Connection, 0});
    ++staged_connection;
  }
  pump_notify.notify_one();
}

void Core::keyframe_asked() {
  KeyframeLimiter::Decision d;
  {
    std::lock_guard lock(key_mutex);
    d = key_limiter.request(std::chrono::steady_clock::now());
  }
  apply_keyframe_decision(d);
}

void Core::keyframe_due() {
  KeyframeLimiter::Decision d;
  {
    std::lock_guard lock(key_mutex);
    d = key_limiter.due(std::chrono::steady_clock::now());
  }
  apply_keyframe_decision(d);
}

void Core::apply_keyframe_decision(const KeyframeLimiter::Decision& d) {
  if (d.now) {
    logger().debug("pedido de quadro-chave atendido");
    post_nowait(ev::KeyframeRequest{});
  }
  if (!d.wake_at) return;
  logger().debug("pedido de quadro-chave adiado");
  const auto delay = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                *d.wake_at - std::chrono::steady_clock::now())
                                                .count(),
                                            0);
  GstClock* clock = gst_system_clock_obtain();
  GstClockID id = gst_clock_new_single_shot_id(
      clock, gst_clock_get_time(clock) + static_cast<GstClockTime>(delay));
  gst_object_unref(clock);
  std::lock_guard lock(key_mutex);
  if (key_stopped) {
    gst_clock_id_unref(id);
    return;
  }
  // The limiter asks for one wake-up at a time: the one before has fired.
  if (key_timer) gst_clock_id_unref(key_timer);
  key_timer = id;
  gst_clock_id_wait_async(id, on_key_timer, new std::weak_ptr<Core>(weak_self),
                          [](gpointer p) { delete static_cast<std::weak_ptr<Core>*>(p); });
}

void Core::post_buffered_low() {
  {
    std::lock_guard lock(staging_mutex);
    if (staging_closed || buffered_low_staged) return;
    buffered_low_staged = true;
    staging.push_back({ev::FileBufferedLow{}, Intake::Connection, 0});
    ++staged_connection;
  }
  pump_notify.notify_one();
}

void Core::post_message(HostEvent e) {
  enum class Outcome { Taken, Dropped, FirstDrop, EpisodeOver } outcome = Outcome::Taken;
  std::uint64_t episode = 0;
  {
    std::lock_guard lock(staging_mutex);
    if (staging_closed || reading_stopped.load()) {
      ++dropped_at_end;
      return;
    }
    if (staged_messages >= kControlIntakeCapacity) {
      ++dropped_full;
      ++episode_dropped;
      last_drop = std::chrono::steady_clock::now();
      outcome = std::exchange(message_overflowed, true) ? Outcome::Dropped : Outcome::FirstDrop;
    } else {
      staging.push_back({std::move(e), Intake::Message, 0});
      ++staged_messages;
      if (message_overflowed && staged_messages <= kControlIntakeCapacity / 2 &&
          std::chrono::steady_clock::now() - last_drop >= kEpisodeQuiet) {
        message_overflowed = false;
        episode = std::exchange(episode_dropped, 0);
        outcome = Outcome::EpisodeOver;
      }
    }
  }
  // Once per episode: a flood must not flood the log too (the total is in the end's summary).
  switch (outcome) {
    case Outcome::Taken:
    case Outcome::EpisodeOver:
      pump_notify.notify_one();
      if (outcome == Outcome::EpisodeOver)
        logger().warn("entrada do control voltou a aceitar mensagens descartadas={}", episode);
      break;
    case Outcome::FirstDrop:
      logger().warn("entrada do control cheia; mensagens do controlador descartadas capacidade={}",
                    kControlIntakeCapacity);
      break;
    case Outcome::Dropped:
      break;
  }
}

void Core::post_file(std::vector<std::uint8_t> bytes) {
  // What a message holds besides its bytes: a flood of tiny messages is bounded as well.
  const std::size_t charge = bytes.size() + sizeof(Staged);
  std::size_t held = 0;
  {
    std::lock_guard lock(staging_mutex);
    if (staging_closed || reading_stopped.load() || file_overrun) return;
    if (staged_file_bytes + charge <= kFileIntakeBytes) {
      staging.push_back({ev::FileBytes{std::move(bytes)}, Intake::File, charge});
      staged_file_bytes += charge;
    } else {
      // Losing file data would corrupt a transfer in silence, and holding more would grow
      // without bound: the session ends instead, and "file" is read no more.
      file_overrun = true;
      held = staged_file_bytes;
      staging.push_back({ev::ChannelOverrun{DataChannelKind::File, held}, Intake::Connection, 0});
      ++staged_connection;
    }
  }
  if (held)
    logger().warn("o controlador enviou no file além do controle de fluxo; encerrando bytes={}",
                  held);
  pump_notify.notify_one();
}

void Core::count_read_after_end() {
  std::lock_guard lock(staging_mutex);
  ++dropped_at_end;
}

void Core::end_reading() {
  std::uint64_t full = 0, at_end = 0;
  {
    std::lock_guard lock(staging_mutex);
    if (reading_stopped.exchange(true)) return;
    std::erase_if(staging, [&](const Staged& s) {
      if (s.intake == Intake::Connection) return false;
      dropped_at_end += s.intake == Intake::Message;
      return true;
    });
    staged_messages = 0;
    staged_file_bytes = 0;
    full = dropped_full;
    at_end = dropped_at_end;
  }
  if (full)
    logger().warn("mensagens do controlador descartadas na entrada descartadas_fila_cheia={}",
                  full);
  logger().debug("leitura dos canais encerrada descartadas_no_fim={}", at_end);
}

void Core::close_staging() {
  {
    std::lock_guard lock(staging_mutex);
    staging_closed = true;
    staging.clear();
    staged_connection = staged_messages = staged_file_bytes = 0;
  }
  staging_room.notify_all();
  pump_notify.notify_one();
}

boost::asio::awaitable<void> Core::pump(std::shared_ptr<Core> self) {
  for (;;) {
    std::optional<HostEvent> next;
    {
      std::lock_guard lock(self->staging_mutex);
      if (!self->staging.empty()) {
        auto& front = self->staging.front();
        switch (front.intake) {
          case Intake::Connection:
            --self->staged_connection;
            if (std::holds_alternative<ev::FileBufferedLow>(front.event))
              self->buffered_low_staged = false;
            break;
          case Intake::Message:
            --self->staged_messages;
            break;
          case Intake::File:
            self->staged_file_bytes -= front.charge;
            break;
        }
        next.emplace(std::move(front.event));
        self->staging.pop_front();
      } else if (self->staging_closed) {
        co_return;
      }
    }
    if (!next) {
      co_await self->pump_notify.notified();
      continue;
    }
    self->staging_room.notify_all();
    auto [ec] = co_await self->events->async_send(
        rt::error_code{}, std::move(*next), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      self->close_staging();
      co_return;
    }
  }
}

void Core::register_open(DataChannelKind kind, bool open) {
  std::lock_guard lock(state_mutex);
  open_channels[static_cast<int>(kind)] = open;
}

void Core::capture_remote_certificate() {
  {
    std::lock_guard lock(state_mutex);
    if (remote_cert_sha256 || !transceiver) return;
  }
  GstWebRTCRTPSender* sender = nullptr;
  g_object_get(transceiver, "sender", &sender, nullptr);
  if (!sender) return;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sender, "transport", &dtls, nullptr);
  gst_object_unref(sender);
  if (!dtls) return;
  gchar* pem = nullptr;
  g_object_get(dtls, "remote-certificate", &pem, nullptr);
  gst_object_unref(dtls);
  if (!pem) return;
  std::optional<std::array<std::uint8_t, 32>> digest;
  if (BIO* bio = BIO_new_mem_buf(pem, -1)) {
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      std::array<std::uint8_t, 32> d{};
      unsigned int n = 0;
      if (X509_digest(cert, EVP_sha256(), d.data(), &n) == 1 && n == 32) digest = d;
      X509_free(cert);
    }
    BIO_free(bio);
  }
  g_free(pem);
  std::lock_guard lock(state_mutex);
  if (digest) remote_cert_sha256 = digest;
}

void Core::drop_transport_cc() {
  GstElement* pay = nullptr;
  {
    std::lock_guard lock(state_mutex);
    if (!pipeline || !payloader) return;
    pay = GST_ELEMENT(gst_object_ref(payloader));
  }
  // The payloader adds no extension by itself (see `build`): cleared, it stays cleared.
  g_signal_emit_by_name(pay, "clear-extensions");
  gst_object_unref(pay);
}

namespace {
// Sets the ICE transport under `dtls` (once: `done` lists those set) to the wider receive buffer.
void widen_under(GstWebRTCDTLSTransport* dtls, std::vector<GObject*>& done) {
  if (!dtls) return;
  GObject* ice = nullptr;
  g_object_get(dtls, "transport", &ice, nullptr);
  if (!ice) return;
  if (std::find(done.begin(), done.end(), ice) == done.end() &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "receive-buffer-size")) {
    g_object_set(ice, "receive-buffer-size", kIceReceiveBuffer, nullptr);
    done.push_back(ice);
  }
  g_object_unref(ice);
}
}  // namespace

void Core::widen_ice_receive_buffers() {
  if (!webrtc) return;
  std::vector<GObject*> done;
  if (transceiver) {
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(transceiver, "sender", &sender, nullptr);
    if (sender) {
      GstWebRTCDTLSTransport* dtls = nullptr;
      g_object_get(sender, "transport", &dtls, nullptr);
      gst_object_unref(sender);
      widen_under(dtls, done);
      if (dtls) gst_object_unref(dtls);
    }
  }
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    widen_under(dtls, done);
    if (dtls) gst_object_unref(dtls);
    g_object_unref(sctp);
  }
  if (done.empty()) logger().warn("transporte ICE sem opção de buffer de recepção");
}

// --- Building ---

HostResult<> Core::build(const HostPeerOptions& options, std::shared_ptr<Core> self) {
  test_page = options.test_page;
  ssrc = test_page ? test_page_ssrc() : video_ssrc_from_clock();
  weak_self = self;

  pipeline = gst_pipeline_new(nullptr);
  appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  pace_queue = gst_element_factory_make("queue", nullptr);
  GstElement* pace = gst_element_factory_make("identity", nullptr);
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !appsrc || !pay || !filter || !pace_queue || !pace || !webrtc) {
    for (GstElement* e : {appsrc, pay, filter, pace_queue, pace, webrtc})
      if (e && !GST_OBJECT_PARENT(e)) gst_object_unref(e);
    appsrc = webrtc = pace_queue = nullptr;
    return err(webrtc_error("elementos do GStreamer indisponíveis (webrtcbin, rtph264pay)"));
  }
  gst_object_ref(webrtc);
  gst_object_ref(appsrc);
  payloader = GST_ELEMENT(gst_object_ref(pay));
  gst_bin_add_many(GST_BIN(pipeline), appsrc, pay, filter, pace_queue, pace, webrtc, nullptr);
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added), this);

  GstCaps* src_caps = gst_caps_from_string(
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,"
      "level=(string)3.1");
  g_object_set(appsrc, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
               FALSE, "block", FALSE, "max-bytes", guint64{0}, "max-buffers",
               guint64{kVideoQueueBuffers}, "leaky-type",
               1 /* upstream: drop the new buffer when full */, nullptr);
  gst_caps_unref(src_caps);
  g_object_set(pay, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, nullptr);
  g_object_set(pace_queue, "max-size-buffers", 0u, "max-size-time", guint64{0}, "max-size-bytes",
               kPaceQueueBytes, "silent", TRUE, nullptr);
  // Buffer lists (a frame's packets) reach the handoff one buffer at a time.
  g_object_set(pace, "signal-handoffs", TRUE, "silent", TRUE, nullptr);
  g_signal_connect(pace, "handoff", G_CALLBACK(on_pace), this);
  if (GstPad* out = gst_element_get_static_pad(pace_queue, "src")) {
    gst_pad_add_probe(
        out,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_pace_queue_out, this, nullptr);
    gst_object_unref(out);
  }
  if (!test_page) {
    // The one extension the payloader writes, added here rather than found by the payloader in
    // the caps: it would add it back at every negotiation (new parameter sets), also after an
    // answer that refused it.
    g_object_set(pay, "auto-header-extension", FALSE, nullptr);
    if (GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTransportCcUri)) {
      gst_rtp_header_extension_set_id(ext, kTransportCcOfferId);
      g_signal_emit_by_name(pay, "add-extension", ext);
      gst_object_unref(ext);
    } else {
      logger().warn("sem extensão RTP de números de transporte; sem estimativa por atraso");
    }
  }
  GstCaps* rtp_caps = gst_caps_from_string(rtp_caps_text(ssrc, !test_page).c_str());
  g_object_set(filter, "caps", rtp_caps, nullptr);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  g_signal_connect(webrtc, "element-added", G_CALLBACK(on_element_added), nullptr);

  // ICE servers and policy.
  if (!test_page) {
    const auto servers = stack_ice_servers(options.ice_servers);
    for (const auto& s : servers.skipped) logger().warn("servidor ICE ignorado url={}", s);
    if (options.relay_only && servers.turn.empty()) {
      gst_caps_unref(rtp_caps);
      return err(webrtc_error("política só de relay sem nenhum servidor TURN"));
    }
    if (servers.stun) g_object_set(webrtc, "stun-server", servers.stun->c_str(), nullptr);
    for (const auto& t : servers.turn) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", t.c_str(), &ok);
      if (!ok) {
        gst_caps_unref(rtp_caps);
        return err(webrtc_error("servidor TURN recusado pelo webrtcbin"));
      }
    }
    if (options.relay_only)
      g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }

  if (!gst_element_link_many(appsrc, pay, filter, pace_queue, pace, webrtc, nullptr)) {
    gst_caps_unref(rtp_caps);
    return err(webrtc_error("falha ao ligar appsrc → rtph264pay → webrtcbin"));
  }
  GstPad* sink = gst_element_get_static_pad(webrtc, "sink_0");
  if (!sink) {
    gst_caps_unref(rtp_caps);
    return err(webrtc_error("webrtcbin sem entrada de vídeo"));
  }
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
    g_object_set(sink, "msid", kStreamId, nullptr);
  gst_object_unref(sink);
  if (!transceiver) {
    gst_caps_unref(rtp_caps);
    return err(webrtc_error("webrtcbin sem transceptor de vídeo"));
  }
  // RTX on the host session: a lost packet is resent instead of freezing the picture until the
  // next key frame.
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack",
               !test_page, "codec-preferences", rtp_caps, nullptr);
  gst_caps_unref(rtp_caps);

  if (!test_page) {
    GstPad* src = gst_element_get_static_pad(appsrc, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, this, nullptr);
    gst_object_unref(src);
    GstPad* rtp_src = gst_element_get_static_pad(filter, "src");
    gst_pad_add_probe(
        rtp_src,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_rtp_out, this, nullptr);
    gst_pad_add_probe(rtp_src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_transport_feedback, this,
                      nullptr);
    gst_object_unref(rtp_src);
  }

  // Bind addresses: libnice gathers only on the addresses added here.
  std::vector<std::string> binds = options.bind_addresses;
  if (binds.empty()) binds.push_back(local_ip_probe());
  GstObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    // No UPnP: the agent would open SSDP discovery sockets (port 1900, every interface, shared
    // with any local user through SO_REUSEADDR) and ask the router to forward a port to this
    // computer. The ICE sockets themselves are bound without address reuse.
    if (!disable_upnp(ice)) logger().warn("agente ICE sem opção de UPnP");
    for (const auto& a : binds) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
      if (!ok) logger().warn("endereço local recusado pelo ICE endereco={}", a);
    }
    gst_object_unref(ice);
  }

  connect(webrtc, "on-ice-candidate", on_ice_candidate, self);
  connect(webrtc, "notify::ice-gathering-state", on_gathering_state, self);
  connect(webrtc, "notify::connection-state", on_connection_state, self);

  if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return err(webrtc_error("o pipeline não passou a READY"));
  if (!test_page) {
    struct ChannelPlan {
      DataChannelKind kind;
      bool ordered;
      int max_retransmits;  // -1: reliable
    };
    const ChannelPlan plans[] = {{DataChannelKind::Control, true, -1},
                                 {DataChannelKind::Pointer, false, 0},
                                 {DataChannelKind::File, true, -1}};
    for (const auto& s : plans) {
      GstStructure* opts =
          gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, s.ordered, "max-retransmits",
                            G_TYPE_INT, s.max_retransmits, "protocol", G_TYPE_STRING, "",
                            "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
      GstWebRTCDataChannel* ch = nullptr;
      g_signal_emit_by_name(webrtc, "create-data-channel",
                            std::string(channel_label(s.kind)).c_str(), opts, &ch);
      gst_structure_free(opts);
      if (!ch) return err(webrtc_error("falha ao criar o canal de dados"));
      const int k = static_cast<int>(s.kind);
      slots[k].channel = ch;
      connect(ch, "on-open", on_channel_open, self, k);
      connect(ch, "on-close", on_channel_close, self, k);
      connect(ch, "on-message-string", on_message_string, self, k);
      connect(ch, "on-message-data", on_message_data, self, k);
      connect(ch, "on-buffered-amount-low", on_buffered_low, self, k);
    }
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return err(webrtc_error("o pipeline não passou a PLAYING"));
  boost::asio::co_spawn(ex, pump(self), boost::asio::detached);
  return {};
}

void Core::teardown() {
  close_staging();
  GstElement* p = nullptr;
  {
    std::lock_guard lock(state_mutex);
    p = std::exchange(pipeline, nullptr);
    for (auto& o : open_channels) o = false;
  }
  if (!p) return;
  {
    std::lock_guard lock(key_mutex);
    key_stopped = true;
    if (key_timer) {
      gst_clock_id_unschedule(key_timer);
      gst_clock_id_unref(std::exchange(key_timer, nullptr));
    }
  }
  {
    // A packet held by the pacer goes at once: stopping the queue's thread waits for it.
    std::lock_guard lock(pace_mutex);
    pace_stopping = true;
  }
  pace_wake.notify_all();
  for (auto& s : slots)
    if (s.channel) gst_webrtc_data_channel_close(s.channel);
  gst_element_set_state(p, GST_STATE_NULL);
  stop_late_elements(p);
  for (auto& s : slots)
    if (s.channel) {
      g_signal_handlers_disconnect_matched(s.channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_channel_open), nullptr);
      g_signal_handlers_disconnect_matched(s.channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_channel_close), nullptr);
      g_signal_handlers_disconnect_matched(s.channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_message_string), nullptr);
      g_signal_handlers_disconnect_matched(s.channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_message_data), nullptr);
      g_signal_handlers_disconnect_matched(s.channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_buffered_low), nullptr);
      gst_object_unref(s.channel);
      s.channel = nullptr;
    }
  if (webrtc) {
    for (auto f : {reinterpret_cast<gpointer>(on_ice_candidate),
                   reinterpret_cast<gpointer>(on_gathering_state),
                   reinterpret_cast<gpointer>(on_connection_state)})
      g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, f, nullptr);
  }
  if (transceiver) gst_object_unref(std::exchange(transceiver, nullptr));
  if (appsrc) gst_object_unref(std::exchange(appsrc, nullptr));
  pace_queue = nullptr;
  if (payloader) gst_object_unref(std::exchange(payloader, nullptr));
  if (webrtc) gst_object_unref(std::exchange(webrtc, nullptr));
  gst_object_unref(p);
}

// --- Free functions ---

bool disable_upnp(GstObject* ice_agent) {
  if (!ice_agent || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent"))
    return false;
  GObject* nice = nullptr;
  g_object_get(ice_agent, "agent", &nice, nullptr);
  if (!nice) return false;
  const bool found = g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "upnp") != nullptr;
  if (found) g_object_set(nice, "upnp", FALSE, nullptr);
  g_object_unref(nice);
  return found;
}

std::string local_ip_probe() {
  std::string out = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  // A stable public address; connecting a UDP socket sends nothing, it only picks the route.
  ::inet_pton(AF_INET, "1.1.1.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && local.sin_addr.s_addr != 0)
      out = text;
  }
  ::close(fd);
  return out;
}

std::uint32_t video_ssrc_from_clock() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return 0x31849571u;
  const auto ns = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const auto low = static_cast<std::uint32_t>(ns);
  const auto high = static_cast<std::uint32_t>(ns >> 64);
  return ((low ^ high) * 0x7F4A7C15u) | 1u;
}

std::uint32_t test_page_ssrc() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return 24301u;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000);
}

}  // namespace ondix::host
