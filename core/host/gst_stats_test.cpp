/*
 * Checks read_host_stats against replies assembled by hand, without a peer connection. Small
 * builders describe entries as Stat values, and reply() turns them into the nested GstStructure
 * that the reader walks. The loss and request tests start from an empty reply and add their
 * entries directly, because Stat carries only texts and a flag. Setting a nested structure copies
 * it, so each test frees its own entry at once and the outer reply after reading.
 */
#include "core/host/gst_stats.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondix::host {
namespace {

struct Stat {
  std::string id;
  GstWebRTCStatsType type;
  std::vector<std::pair<std::string, std::string>> texts;
  // Left empty, the field is omitted from the entry altogether, which differs from a field present
  // and false.
  std::optional<bool> nominated = std::nullopt;
};

// A reply shaped like webrtcbin's: one field per entry, named by its id.
GstStructure* reply(const std::vector<Stat>& stats) {
  // GStreamer must be initialised before its structure types are used. Calls after the first do
  // nothing, so every reply can make one.
  gst_init(nullptr, nullptr);
  GstStructure* r = gst_structure_new_empty("application/x-webrtc-stats");
  for (const auto& s : stats) {
    GstStructure* e = gst_structure_new("stats", "type", GST_TYPE_WEBRTC_STATS_TYPE, s.type, "id",
                                        G_TYPE_STRING, s.id.c_str(), nullptr);
    for (const auto& [k, v] : s.texts)
      gst_structure_set(e, k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
    if (s.nominated) gst_structure_set(e, "nominated", G_TYPE_BOOLEAN, *s.nominated, nullptr);
    // The id doubles as the field name, so two entries with the same id would leave only the later
    // one in the reply.
    gst_structure_set(r, s.id.c_str(), GST_TYPE_STRUCTURE, e, nullptr);
    gst_structure_free(e);
  }
  return r;
}

// The type is passed separately from the id and kind, which lets a row label a local candidate as
// remote.
Stat cand(std::string id, GstWebRTCStatsType type, std::string kind, std::string proto = "udp") {
  return {
      std::move(id), type, {{"candidate-type", std::move(kind)}, {"protocol", std::move(proto)}}};
}
// Without `nom` the pair has no "nominated" field, so only a transport entry can select it.
Stat pair(std::string id, std::string local, std::string remote, std::optional<bool> nom = {}) {
  return {std::move(id),
          GST_WEBRTC_STATS_CANDIDATE_PAIR,
          {{"local-candidate-id", std::move(local)}, {"remote-candidate-id", std::move(remote)}},
          nom};
}
Stat transport(std::string selected) {
  return {"transport",
          GST_WEBRTC_STATS_TRANSPORT,
          {{"selected-candidate-pair-id", std::move(selected)}}};
}

TEST(HostStatsReading, TheSelectedPairAndEitherSideDecideTheMediaPath) {
  constexpr auto L = GST_WEBRTC_STATS_LOCAL_CANDIDATE;
  constexpr auto R = GST_WEBRTC_STATS_REMOTE_CANDIDATE;
  const Stat host_l = cand("l-host", L, "host");
  // The only candidate here with "tcp": a row expecting that protocol proves that this local entry
  // was read and not the other one.
  const Stat relay_l = cand("l-relay", L, "relay", "tcp");
  const Stat host_r = cand("r-host", R, "host");
  const Stat relay_r = cand("r-relay", R, "relay");
  struct Row {
    const char* what;
    std::vector<Stat> stats;
    // Three outcomes are told apart: false for a direct path, true for a relayed one, and empty
    // when no pair was selected.
    std::optional<bool> relay;
    std::string protocol;
  };
  // Each row differs in how the pair is found or which side is relayed. In "the first pair listed
  // is not the selected one", pair "a" would give a direct udp path, while the transport names
  // "b", whose local candidate gives relayed and tcp.
  const Row rows[] = {
      {"direct both ways",
       {transport("p"), host_l, host_r, pair("p", "l-host", "r-host")},
       false,
       "udp"},
      {"the controller behind a relay",
       {transport("p"), host_l, relay_r, pair("p", "l-host", "r-relay")},
       true,
       "udp"},
      {"the host through its relay",
       {transport("p"), relay_l, host_r, pair("p", "l-relay", "r-host")},
       true,
       "tcp"},
      {"the first pair listed is not the selected one",
       {host_l, relay_l, host_r, pair("a", "l-host", "r-host"), pair("b", "l-relay", "r-host"),
        transport("b")},
       true,
       "tcp"},
      {"no transport: the nominated pair",
       {host_l, relay_r, pair("a", "l-host", "r-host", false),
        pair("b", "l-host", "r-relay", true)},
       true,
       "udp"},
      // webrtcbin 1.22 labels its entries swapped: the ids decide, not the labels.
      {"swapped labels",
       {transport("p"), cand("l", R, "host"), cand("r", L, "relay"), pair("p", "l", "r")},
       true,
       "udp"},
      {"prefixed ids",
       {transport("p"), cand("RTCLocalIceCandidate_x", L, "host"),
        cand("RTCRemoteIceCandidate_y", R, "host"), pair("p", "x", "y")},
       false,
       "udp"},
      {"a pair not yet chosen",
       {transport("p"), {"p", GST_WEBRTC_STATS_CANDIDATE_PAIR, {}}},
       std::nullopt,
       ""},
      {"only an unselected, unnominated pair",
       {host_l, relay_r, pair("a", "l-host", "r-relay")},
       std::nullopt,
       ""},
  };
  for (const auto& row : rows) {
    GstStructure* r = reply(row.stats);
    const auto got = read_host_stats(r);
    // The reply can go before the checks because the result holds no pointers into it.
    gst_structure_free(r);
    EXPECT_EQ(got.relay, row.relay) << row.what;
    EXPECT_EQ(got.protocol, row.protocol) << row.what;
  }
}

TEST(HostStatsReading, LossOfTheFirstRemoteInboundReport) {
  GstStructure* r = reply({});
  GstStructure* in = gst_structure_new(
      "stats", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_REMOTE_INBOUND_RTP,
      "fraction-lost", G_TYPE_DOUBLE, 0.25, "round-trip-time", G_TYPE_DOUBLE, 0.08, nullptr);
  gst_structure_set(r, "in", GST_TYPE_STRUCTURE, in, nullptr);
  gst_structure_free(in);
  const auto got = read_host_stats(r);
  gst_structure_free(r);
  // Exact comparison works for these doubles since the values are stored and read back without
  // arithmetic.
  EXPECT_EQ(got.fraction_lost, 0.25);
  EXPECT_EQ(got.round_trip_s, 0.08);
  // On an optional this checks that no value is present, not that the value is false.
  EXPECT_FALSE(got.relay);
  EXPECT_FALSE(got.nack_count);
}

TEST(HostStatsReading, RequestsSummedOverTheOutboundStreams) {
  GstStructure* r = reply({});
  // The second stream reports zeros, so the sums must equal the first stream's counts: 7 + 0, 2 +
  // 0 and 1 + 0.
  const guint counts[2][3] = {{7, 2, 1}, {0, 0, 0}};  // the video's stream, its RTX stream
  for (int i = 0; i < 2; ++i) {
    GstStructure* out = gst_structure_new("stats", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                          GST_WEBRTC_STATS_OUTBOUND_RTP, "nack-count", G_TYPE_UINT,
                                          counts[i][0], "pli-count", G_TYPE_UINT, counts[i][1],
                                          "fir-count", G_TYPE_UINT, counts[i][2], nullptr);
    // The names must differ, or the second entry would replace the first and the sums would come
    // out as zero.
    gst_structure_set(r, i == 0 ? "out-a" : "out-b", GST_TYPE_STRUCTURE, out, nullptr);
    gst_structure_free(out);
  }
  const auto got = read_host_stats(r);
  gst_structure_free(r);
  EXPECT_EQ(got.nack_count, 7u);
  EXPECT_EQ(got.pli_count, 2u);
  EXPECT_EQ(got.fir_count, 1u);
  EXPECT_FALSE(got.fraction_lost);
  EXPECT_FALSE(got.round_trip_s);
}

}  // namespace
}  // namespace ondix::host
