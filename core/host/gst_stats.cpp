/*
 * Reads one statistics reply into a HostStats by walking its entries twice. The first walk gathers
 * loss, request counts and the pair id named by a transport entry; the second looks for that pair,
 * which may be listed before the transport, hence the separate walk. The pair's ids then lead to
 * its two candidates. Entries are borrowed from the reply, so it must stay unchanged throughout,
 * while the result owns copies of its strings.
 */
#include "core/host/gst_stats.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <string>
#include <string_view>

namespace ondix::host {

namespace {

struct Entry {
  const GstStructure* s = nullptr;
  GstWebRTCStatsType type{};
};

// Skips fields that hold no structure or lack a typed "type". The callback cannot stop the walk,
// so callers that want the first match guard it themselves.
template <class Fn>
void each_entry(const GstStructure* reply, Fn&& fn) {
  const gint n = gst_structure_n_fields(reply);
  for (gint i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* s = gst_value_get_structure(v);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    fn(Entry{s, type});
  }
}

// An absent or non-string field reads as "", so callers handle both like an empty value.
std::string text(const GstStructure* s, const char* field) {
  const gchar* v = gst_structure_get_string(s, field);
  return v ? v : "";
}

// The entry with that id (by its "id" field), or under the prefixed id some stacks use.
const GstStructure* find_candidate(const GstStructure* reply, const std::string& id,
                                   std::string_view prefix) {
  if (id.empty()) return nullptr;
  // Both matches are kept until the walk ends, so an exact id wins even when listed after a
  // prefixed one.
  const GstStructure* found = nullptr;
  const GstStructure* prefixed = nullptr;
  const std::string alt = std::string(prefix) + id;
  each_entry(reply, [&](Entry e) {
    if (e.type != GST_WEBRTC_STATS_LOCAL_CANDIDATE && e.type != GST_WEBRTC_STATS_REMOTE_CANDIDATE)
      return;
    const auto own = text(e.s, "id");
    if (!found && own == id) found = e.s;
    if (!prefixed && own == alt) prefixed = e.s;
  });
  return found ? found : prefixed;
}

// The sum stays empty until an entry has the field, which keeps "not reported" apart from zero.
void add_count(const GstStructure* s, const char* field, std::optional<std::uint64_t>& sum) {
  guint n = 0;
  if (gst_structure_get_uint(s, field, &n)) sum = sum.value_or(0) + n;
}

}  // namespace

HostStats read_host_stats(const GstStructure* reply) {
  HostStats out;
  std::string named_pair;
  each_entry(reply, [&](Entry e) {
    if (e.type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP && !out.fraction_lost) {
      gdouble f = 0;
      // A report without a loss figure is passed over, its round trip included, and the next one
      // is tried.
      if (gst_structure_get_double(e.s, "fraction-lost", &f)) {
        out.fraction_lost = f;
        gdouble rtt = 0;
        if (gst_structure_get_double(e.s, "round-trip-time", &rtt)) out.round_trip_s = rtt;
      }
    } else if (e.type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      // The video's stream and its retransmission stream: the requests name the first, and the
      // sum counts them wherever they are.
      add_count(e.s, "nack-count", out.nack_count);
      add_count(e.s, "pli-count", out.pli_count);
      add_count(e.s, "fir-count", out.fir_count);
    } else if (e.type == GST_WEBRTC_STATS_TRANSPORT && named_pair.empty()) {
      named_pair = text(e.s, "selected-candidate-pair-id");
    }
  });
  const GstStructure* pair = nullptr;
  const GstStructure* nominated = nullptr;
  each_entry(reply, [&](Entry e) {
    if (e.type != GST_WEBRTC_STATS_CANDIDATE_PAIR) return;
    if (!pair && !named_pair.empty() && text(e.s, "id") == named_pair) pair = e.s;
    gboolean nom = FALSE;
    if (!nominated && gst_structure_get_boolean(e.s, "nominated", &nom) && nom) nominated = e.s;
  });
  if (!pair) pair = nominated;
  if (!pair) return out;
  const auto* local =
      find_candidate(reply, text(pair, "local-candidate-id"), "RTCLocalIceCandidate_");
  if (!local) return out;
  const auto* remote =
      find_candidate(reply, text(pair, "remote-candidate-id"), "RTCRemoteIceCandidate_");
  // A missing remote entry arrives as null and counts as not relayed, leaving the local side to
  // decide.
  auto relayed = [](const GstStructure* c) { return c && text(c, "candidate-type") == "relay"; };
  out.relay = relayed(local) || relayed(remote);
  out.protocol = text(local, "protocol");
  return out;
}

}  // namespace ondix::host
