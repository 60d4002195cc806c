#include "core/host/sdp_text.h"

#include <gtest/gtest.h>

namespace ondix::host {
namespace {

TEST(MungeOffer, NamesStreamAndTrackInEveryMsidOfTheVideo) {
  const std::string offer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\n"
      "a=ssrc:7 msid:ondix-tela webrtctransceiver0\r\na=ssrc:7 cname:x\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
  const auto out = munge_offer(offer, "ondix-tela", "ondix-video");
  EXPECT_NE(out.find("a=ssrc:7 msid:ondix-tela ondix-video\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=ssrc:7 cname:x\r\na=msid:ondix-tela ondix-video\r\nm=application"),
            std::string::npos);
  EXPECT_EQ(out.find("webrtctransceiver0"), std::string::npos);
  EXPECT_EQ(sdp_mids(out), (std::vector<std::string>{"video0", "application1"}));
}

TEST(MungeOffer, DataSectionSaysTheLargestMessageOnce) {
  const std::string data = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\n";
  struct Case {
    std::string offer;
    std::string expected_tail;
  };
  const Case cases[] = {
      // Added at the end of the data section, before the next one.
      {"v=0\r\n" + data + "a=sctp-port:5000\r\n" + video,
       "a=sctp-port:5000\r\na=max-message-size:131072\r\nm=video"},
      // The last section.
      {"v=0\r\n" + video + data + "a=mid:1\r\n", "a=mid:1\r\na=max-message-size:131072\r\n"},
      // One already there is kept as it is.
      {"v=0\r\n" + data + "a=max-message-size:65536\r\n", "a=max-message-size:65536\r\n"},
  };
  for (const auto& c : cases) {
    const auto out = munge_offer(c.offer, "s", "t");
    EXPECT_NE(out.find(c.expected_tail), std::string::npos) << out;
    EXPECT_EQ(out.find("a=max-message-size:"), out.rfind("a=max-message-size:")) << out;
  }
  // No data section, no attribute.
  EXPECT_EQ(munge_offer("v=0\r\n" + video, "s", "t").find("max-message-size"), std::string::npos);
}

TEST(AnswerAcceptsVideo, NeedsAPortAndThePayloadType) {
  EXPECT_TRUE(answer_accepts_video("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n", 102));
  EXPECT_FALSE(answer_accepts_video("v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 102\r\n", 102));
  EXPECT_FALSE(answer_accepts_video("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", 102));
  EXPECT_FALSE(answer_accepts_video("v=0\r\nm=application 9 x 102\r\n", 102));
}

TEST(VideoExtmapId, FindsTheVideoSectionsOneByteIdOfTheUri) {
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const struct {
    std::string sdp;
    std::optional<std::uint8_t> id;
  } cases[] = {
      {"v=0\r\nm=video 9 X 102\r\na=extmap:3 urn:x\r\na=extmap:6 " + uri + "\r\n", 6},
      {"v=0\r\nm=video 9 X 102\r\na=extmap:12/recvonly " + uri + "\r\n", 12},
      {"v=0\nm=video 9 X 102\na=extmap:4 " + uri + " attr\n", 4},
      // Not in the video section, another URI, or an id a one-byte header cannot carry.
      {"v=0\r\nm=audio 9 X 111\r\na=extmap:6 " + uri + "\r\nm=video 9 X 102\r\n", std::nullopt},
      {"v=0\r\nm=video 9 X 102\r\na=extmap:6 " + uri + "-x\r\n", std::nullopt},
      {"v=0\r\nm=video 9 X 102\r\na=extmap:15 " + uri + "\r\n", std::nullopt},
      {"v=0\r\nm=video 9 X 102\r\na=extmap:0 " + uri + "\r\n", std::nullopt},
      {"v=0\r\nm=video 9 X 102\r\na=extmap:x " + uri + "\r\n", std::nullopt},
      {"v=0\r\nm=video 9 X 102\r\na=extmap:" + uri + "\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(video_extmap_id(c.sdp, uri), c.id) << c.sdp;
}

TEST(CandidateAddress, OnlyIpAddressesAreTakenAsAddresses) {
  struct Case {
    const char* candidate;
    bool ip;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0", true},
      {"a=candidate:1 1 UDP 2122260223 127.0.0.1 9 typ host", true},
      {"candidate:2 1 udp 2122262783 2001:db8::7 50000 typ host", true},
      {"candidate:3 1 udp 1686052607 203.0.113.9 3478 typ srflx raddr 0.0.0.0 rport 0", true},
      // A browser's hidden local address: a name webrtcbin would have to resolve.
      {"candidate:4 1 udp 2122260223 0c6f2f7e-1b7e-4b4e-9f7e-3a2b1c0d9e8f.local 54321 typ host",
       false},
      {"candidate:5 1 udp 2122260223 host.example.org 54321 typ host", false},
      {"candidate:6 1 udp 2122260223", false},
      {"", false},
      {"candidate:7 1 udp 1 192.168.1.300 1 typ host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_address_is_ip(c.candidate), c.ip) << c.candidate;
}

TEST(StackIceServers, ConvertsStunAndTurnAndSkipsTls) {
  signaling::IceServer stun{{"stun:stun.example.org:3478", "stun:second:1"}, {}, {}};
  signaling::IceServer turn{{"turn:127.0.0.1:40000", "turn:relay.example.org:3478?transport=tcp",
                             "turns:relay.example.org:5349", "turn:bad host"},
                            "us er",
                            "p@ss:/"};
  const auto out = stack_ice_servers({stun, turn});
  EXPECT_EQ(out.stun, "stun://stun.example.org:3478");
  EXPECT_EQ(out.turn, (std::vector<std::string>{
                          "turn://us%20er:p%40ss%3A%2F@127.0.0.1:40000",
                          "turn://us%20er:p%40ss%3A%2F@relay.example.org:3478?transport=tcp"}));
  EXPECT_EQ(out.skipped,
            (std::vector<std::string>{"turns:relay.example.org:5349", "turn:bad host"}));
}

}  // namespace
}  // namespace ondix::host
