// The host's peer connection against a receiving webrtcbin on loopback: the offer, decoding of
// the video, key-frame requests, the data channels both ways, the DTLS fingerprint check and the
// close.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "core/base/socket_table.h"
#include "core/protocol/pointer_packet.h"
#include "encode/openh264_encoder.h"
#include "tests/host_peer/host_fixture.h"

namespace ondix::host::testing {
namespace {

using namespace std::chrono_literals;

// The transport-wide sequence numbers' extension and the id the offer gives it.
constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::uint8_t kTransportCcId = 3;

// A moving test picture encoded by OpenH264.
class Frames {
 public:
  Frames(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), bgra_(std::size_t{w} * h * 4) {
    auto enc = encode::new_openh264_encoder({w, h, 30, 2000});
    if (enc) encoder_ = std::move(enc.value());
  }
  std::vector<std::uint8_t> next(bool key = false) {
    for (std::uint32_t y = 0; y < h_; ++y)
      for (std::uint32_t x = 0; x < w_; ++x) {
        auto* p = &bgra_[(std::size_t{y} * w_ + x) * 4];
        p[0] = static_cast<std::uint8_t>(x + n_ * 4);
        p[1] = static_cast<std::uint8_t>(y * 2);
        p[2] = static_cast<std::uint8_t>((x ^ y) + n_);
        p[3] = 255;
      }
    encode::FrameView v{bgra_, w_, h_, w_ * 4, std::chrono::milliseconds(33) * n_};
    ++n_;
    auto r = encoder_->encode(v, key || n_ == 1);
    if (!r || !r.value()) return {};
    return std::move(r.value()->data);
  }

 private:
  std::uint32_t w_, h_;
  std::vector<std::uint8_t> bgra_;
  std::unique_ptr<encode::OpenH264Encoder> encoder_;
  std::uint32_t n_ = 0;
};

class HostPeerTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  boost::asio::any_io_executor ex = runtime.executor();
  ReceivingPeer receiver;
  std::shared_ptr<HostSession> host;
  std::unique_ptr<EventLog> log;

  void TearDown() override {
    if (host) (void)sync(ex, host->close());
    host.reset();
    log.reset();
    runtime.stop();
    runtime.join();
  }

  // Builds the host session, trickles its candidates to the receiver and returns the offer.
  std::string start(HostPeerOptions options = {}) {
    if (options.bind_addresses.empty()) options.bind_addresses = {"127.0.0.1"};
    auto created = sync(ex, create_host_peer_connection(ex, std::move(options)));
    if (!created) throw std::runtime_error(created.error().text());
    host = created->session;
    log = std::make_unique<EventLog>(ex, created->events, [this](const HostEvent& e) {
      if (auto* c = std::get_if<ev::LocalIceCandidate>(&e))
        receiver.add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
    });
    auto offer = sync(ex, host->create_offer());
    if (!offer) throw std::runtime_error(offer.error().text());
    return *offer;
  }

  void connect(const std::string& offer, std::function<std::string(std::string)> edit = {}) {
    auto answer = receiver.answer(offer);
    ASSERT_FALSE(answer.empty());
    if (edit) answer = edit(answer);
    auto r = sync(ex, host->set_answer(answer));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(log->wait([](const std::vector<HostEvent>& v) {
      for (auto& e : v)
        if (auto* s = std::get_if<ev::ConnectionState>(&e))
          if (s->state == HostConnectionState::Connected) return true;
      return false;
    })) << "never connected";
  }
};

TEST_F(HostPeerTest, OfferNamesTheCodecFeedbackTrackAndChannels) {
  const auto offer = start();
  for (const char* line :
       {"m=video 9 UDP/TLS/RTP/SAVPF 102 ", "a=rtpmap:102 H264/90000\r\n",
        "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n",
        "a=rtcp-fb:102 ccm fir\r\n", "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli\r\n",
        "a=msid:ondix-tela ondix-video\r\n", "a=sendonly\r\n", "rtx/90000\r\n",
        "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
        "a=rtcp-fb:102 transport-cc\r\n", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n",
        "a=fingerprint:sha-256 ", "a=max-message-size:131072\r\n"})
    EXPECT_NE(offer.find(line), std::string::npos) << line << "\n" << offer;
  EXPECT_EQ(offer.find("webrtctransceiver"), std::string::npos);
  EXPECT_TRUE(host->local_fingerprint_text().has_value());
  EXPECT_EQ(host->local_fingerprint_text()->rfind("sha-256 ", 0), 0u);
  // Before the answer nothing is negotiated and the check cannot be made.
  EXPECT_FALSE(host->video_binding());
  EXPECT_EQ(host->check_remote_fingerprint(), FingerprintCheck::Unavailable);
  EXPECT_TRUE(log->wait_for<ev::LocalIceCandidate>());
}

// The UDP sockets of this process, from the system's tables.
std::vector<net::TableEntry> own_udp_sockets() {
  std::set<std::uint64_t> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0)
      inodes.insert(std::stoull(target.substr(8, target.size() - 9)));
  }
  std::vector<net::TableEntry> out;
  net::scan_socket_tables({"/proc/net/udp", "/proc/net/udp6"}, [&](const net::TableEntry& e) {
    if (inodes.count(e.inode)) out.push_back(e);
    return false;
  });
  return out;
}

// Whether a socket with SO_REUSEADDR binds 127.0.0.1:`port`; as the user nobody when the test
// runs as root (another local user), else as this user.
bool co_bind_succeeds(std::uint16_t port) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _exit(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The host's agent listens only where it was told to (no UPnP discovery sockets on port 1900 or
// on other interfaces), and no other local user can bind its ports beside it.
TEST_F(HostPeerTest, IceSocketsAreOnlyOnTheBindAddressAndCannotBeShared) {
  start();
  const auto sockets = own_udp_sockets();
  ASSERT_FALSE(sockets.empty());
  for (const auto& e : sockets) {
    EXPECT_NE(e.local.port, 1900);
    EXPECT_TRUE(e.local.is_ipv4(INADDR_LOOPBACK)) << "port " << e.local.port;
    EXPECT_FALSE(co_bind_succeeds(e.local.port)) << "port " << e.local.port;
  }
}

// The receive buffer of this process's UDP socket bound to 127.0.0.1:`port` (none when there is
// no such socket).
std::optional<int> receive_buffer_of(std::uint16_t port) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int n = std::stoi(fd.path().filename().string());
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (getsockname(n, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port)
      continue;
    int size = 0;
    len = sizeof size;
    if (getsockopt(n, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0) return size;
  }
  return std::nullopt;
}

// Every ICE socket of the host gets the wide receive buffer (as wide as the system allows), so
// the acknowledgements of a fast transfer are not lost while the stack's thread is busy. The
// receiving peer's sockets, in the same process, keep the default.
TEST_F(HostPeerTest, IceSocketsGetTheWideReceiveBuffer) {
  connect(start());
  std::ifstream max_file("/proc/sys/net/core/rmem_max");
  long rmem_max = 0;
  max_file >> rmem_max;
  // The kernel doubles what it grants, for its own bookkeeping.
  const long expected = 2 * std::min<long>(kIceReceiveBuffer, rmem_max);
  std::set<std::uint16_t> ports;
  for (const auto& e : log->events())
    if (auto* c = std::get_if<ev::LocalIceCandidate>(&e)) {
      // "candidate:… 1 UDP <priority> <address> <port> typ host …"
      std::istringstream in(c->candidate.candidate);
      std::string foundation, component, transport, priority, address, port;
      in >> foundation >> component >> transport >> priority >> address >> port;
      if (transport == "UDP" || transport == "udp")
        ports.insert(static_cast<std::uint16_t>(std::stoi(port)));
    }
  ASSERT_FALSE(ports.empty());
  for (auto port : ports) {
    const auto size = receive_buffer_of(port);
    ASSERT_TRUE(size) << "port " << port;
    EXPECT_EQ(*size, expected) << "port " << port;
  }
}

TEST_F(HostPeerTest, RelayOnlyWithoutTurnServerFails) {
  HostPeerOptions o;
  o.relay_only = true;
  o.ice_servers = {{{"stun:127.0.0.1:3478"}, {}, {}}};
  bool stopped = false;
  o.on_close = [&] { stopped = true; };
  auto r = sync(ex, create_host_peer_connection(ex, o));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HostSessionError::Kind::WebRtc);
  EXPECT_TRUE(stopped);
}

TEST_F(HostPeerTest, StreamsDecodableVideoAndTurnsAPliIntoAKeyFrameRequest) {
  connect(start());
  ASSERT_EQ(host->check_remote_fingerprint(), FingerprintCheck::Match);
  ASSERT_EQ(host->video_binding(), (VideoBinding{host->video_binding()->ssrc, 102}));
  EXPECT_EQ(host->video_binding()->ssrc % 2, 1u);

  Frames frames(640, 360);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30 && receiver.frames_decoded() < 10; ++i) {
    auto au = frames.next();
    if (au.empty()) continue;
    const auto step = host->advance_video_clock(t0 + i * 33333333ns);
    ASSERT_TRUE(host->write_video_frame(au, step.ticks).ok());
    // Paced like a capture: the receiver's jitter buffer plays them in real time.
    boost::asio::steady_timer pace(ex, 33ms);
    pace.wait();
  }
  ASSERT_TRUE(receiver.wait_frames(10, 10s)) << receiver.frames_decoded();
  EXPECT_EQ(receiver.frame_size(), std::make_pair(640, 360));

  const auto before = log->count<ev::KeyframeRequest>();
  receiver.request_key_frame();
  EXPECT_TRUE(log->wait_for<ev::KeyframeRequest>(before + 1));
  // A second request right after the first is held back (at most one asked-for key frame in
  // flight), not lost: it is passed on once the interval is over.
  receiver.request_key_frame();
  EXPECT_TRUE(log->wait_for<ev::KeyframeRequest>(before + 2));
}

// The receiver's transport-wide congestion feedback comes back as events: every video packet it
// got, with when it left the host and when it arrived, in order of sending.
TEST_F(HostPeerTest, TheReceiversCongestionFeedbackArrivesPacketByPacket) {
  receiver.send_transport_feedback();
  receiver.watch_header_extension(102, kTransportCcId);
  connect(start());
  Frames frames(640, 360);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30 && log->count<ev::TransportFeedback>() < 3; ++i) {
    auto au = frames.next();
    if (au.empty()) continue;
    const auto step = host->advance_video_clock(t0 + i * 33333333ns);
    ASSERT_TRUE(host->write_video_frame(au, step.ticks).ok());
    boost::asio::steady_timer pace(ex, 33ms);
    pace.wait();
  }
  ASSERT_TRUE(log->wait_for<ev::TransportFeedback>(3));
  std::size_t packets = 0, arrived = 0;
  for (const auto& e : log->events())
    if (auto* f = std::get_if<ev::TransportFeedback>(&e))
      for (std::size_t i = 0; i < f->packets.size(); ++i) {
        const auto& p = f->packets[i];
        ++packets;
        EXPECT_GT(p.size, 0u);
        if (p.arrived_ns) ++arrived;
        if (i > 0) EXPECT_GE(p.sent_ns, f->packets[i - 1].sent_ns);
      }
  EXPECT_GT(packets, 10u);
  EXPECT_EQ(arrived, packets) << "nothing is lost on loopback";
  const auto seen = receiver.header_extensions();
  EXPECT_EQ(seen.found.size(), seen.packets) << "every packet carries its number";
}

// An answer that leaves the transport-wide sequence numbers out: the packets stop carrying them
// (the RTP session would otherwise keep every packet, waiting for reports that never come).
TEST_F(HostPeerTest, AnAnswerWithoutCongestionFeedbackTakesTheNumbersOut) {
  receiver.send_transport_feedback();  // the answer as sent would take them; the test's does not
  receiver.watch_header_extension(102, kTransportCcId);
  connect(start(), [](std::string answer) {
    std::string edited;
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);)
      if (line.find(kTransportCcUri) == std::string::npos) edited += line + "\n";
    return edited;
  });
  Frames frames(320, 180);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && receiver.frames_decoded() < 5; ++i) {
    auto au = frames.next();
    if (au.empty()) continue;
    const auto step = host->advance_video_clock(t0 + i * 33333333ns);
    ASSERT_TRUE(host->write_video_frame(au, step.ticks).ok());
    boost::asio::steady_timer pace(ex, 33ms);
    pace.wait();
  }
  ASSERT_TRUE(receiver.wait_frames(5, 10s)) << receiver.frames_decoded();
  const auto seen = receiver.header_extensions();
  ASSERT_GT(seen.packets, 0u);
  EXPECT_TRUE(seen.found.empty()) << seen.found.size() << " of " << seen.packets;
  EXPECT_EQ(log->count<ev::TransportFeedback>(), 0u);
}

// A first frame that reached the session long after its capture (here half a minute: a slow
// encoder start, a queue that filled during the start) does not hold back the frames captured
// after it: each goes out when it is written, not once the first frame's delay has passed again.
TEST_F(HostPeerTest, FramesAreNotHeldBackByALateFirstFrame) {
  connect(start());
  Frames frames(320, 180);
  auto first = frames.next();
  ASSERT_FALSE(first.empty());
  const auto late = host->advance_video_clock(std::chrono::steady_clock::now() - 30s);
  ASSERT_TRUE(host->write_video_frame(first, late.ticks).ok());
  for (int i = 0; i < 10; ++i) {
    auto au = frames.next();
    ASSERT_FALSE(au.empty());
    const auto step = host->advance_video_clock(std::chrono::steady_clock::now());
    ASSERT_TRUE(host->write_video_frame(au, step.ticks).ok());
    boost::asio::steady_timer pace(ex, 33ms);
    pace.wait();
  }
  // Held back, they would arrive only after the half minute.
  EXPECT_TRUE(receiver.wait_frames(11, 15s)) << receiver.frames_decoded();
}

// At a low target a large frame's packets leave spread out at the pace, not in one burst: here
// at the pacer's floor (200 kbit/s), raised to clear the frame within half a second. The frame
// cannot be whole at the receiver before the pace has let its last packet go.
TEST_F(HostPeerTest, ALargeFrameLeavesAtThePace) {
  // The jitter buffer's own hold would hide most of the pace.
  receiver.set_latency(20ms);
  connect(start());
  host->set_video_target_kbps(50);
  Frames frames(640, 360);
  const auto key = frames.next();
  ASSERT_GT(key.size(), 5000u);
  const auto step = host->advance_video_clock(std::chrono::steady_clock::now());
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->write_video_frame(key, step.ticks).ok());
  ASSERT_TRUE(receiver.wait_frames(1, 10s));
  const auto took = std::chrono::steady_clock::now() - written;
  const auto at_floor = std::chrono::nanoseconds(key.size() * 8 * 1'000'000'000ull / 200'000);
  EXPECT_GE(took, std::min<std::chrono::nanoseconds>(at_floor, 500ms) - 10ms) << key.size();
}

// The receiver is asked to show each frame as soon as it is decoded (playout delay 0 to 0) in
// every video packet, once its answer agreed to the extension, under the id the answer gives it;
// without its agreement no packet carries it. The parameter: the answer's id, or no agreement.
class PlayoutDelayTest : public HostPeerTest,
                         public ::testing::WithParamInterface<std::optional<std::uint8_t>> {};

TEST_P(PlayoutDelayTest, VideoPacketsCarryTheAgreedPlayoutDelay) {
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const auto answer_id = GetParam();
  receiver.watch_header_extension(102, answer_id.value_or(6));
  connect(start(), [&](std::string answer) {
    // The answer's own lines for the URI are replaced by the case's.
    std::string edited;
    for (std::size_t at = 0; at < answer.size();) {
      auto end = answer.find('\n', at);
      end = end == std::string::npos ? answer.size() : end + 1;
      const std::string line = answer.substr(at, end - at);
      at = end;
      if (line.find(uri) != std::string::npos) continue;
      edited += line;
      if (line.rfind("m=video ", 0) == 0 && answer_id)
        edited += "a=extmap:" + std::to_string(*answer_id) + " " + uri + "\r\n";
    }
    return edited;
  });
  Frames frames(320, 180);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && receiver.frames_decoded() < 5; ++i) {
    auto au = frames.next();
    if (au.empty()) continue;
    const auto step = host->advance_video_clock(t0 + i * 33333333ns);
    ASSERT_TRUE(host->write_video_frame(au, step.ticks).ok());
    boost::asio::steady_timer pace(ex, 33ms);
    pace.wait();
  }
  ASSERT_TRUE(receiver.wait_frames(5, 10s)) << receiver.frames_decoded();
  const auto seen = receiver.header_extensions();
  ASSERT_GT(seen.packets, 0u);
  if (answer_id) {
    EXPECT_EQ(seen.found.size(), seen.packets);
    for (const auto& data : seen.found) EXPECT_EQ(data, (std::vector<std::uint8_t>{0, 0, 0}));
  } else {
    EXPECT_TRUE(seen.found.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, PlayoutDelayTest,
                         ::testing::Values(std::optional<std::uint8_t>{6},
                                           std::optional<std::uint8_t>{9}, std::nullopt),
                         [](const auto& info) {
                           return info.param ? "Id" + std::to_string(*info.param)
                                             : std::string("NotAgreed");
                         });

// One video packet lost on the way in: the receiver asks for it by NACK, the host resends it by
// RTX in time, and nothing is given up as lost, so the picture goes on without waiting for a key
// frame (none is asked for).
TEST_F(HostPeerTest, ALostPacketIsResentByRtxWithoutAFreeze) {
  // Room for the round trip of the request and the resent packet on a loaded machine (1 s was
  // not enough at a load of 35 on eight cores).
  receiver.set_latency(2s);
  connect(start());
  const auto binding = host->video_binding();
  ASSERT_TRUE(binding);
  Frames frames(640, 360);
  const auto t0 = std::chrono::steady_clock::now();
  const auto keyframes_before = log->count<ev::KeyframeRequest>();
  std::uint64_t sent = 0, dropped_at = 0;
  for (int i = 0; i < 150; ++i) {
    if (dropped_at == 0 && receiver.frames_decoded() >= 5) {
      receiver.drop_next_packet(static_cast<std::uint8_t>(binding->payload_type));
      dropped_at = sent;
    }
    if (dropped_at != 0 && sent >= dropped_at + 30 && receiver.repairs().repaired >= 1) break;
    auto au = frames.next();
    if (au.empty()) continue;
    const auto step = host->advance_video_clock(t0 + i * 33333333ns);
    ASSERT_TRUE(host->write_video_frame(au, step.ticks).ok());
    ++sent;
    boost::asio::steady_timer pace(ex, 33ms);
    pace.wait();
  }
  ASSERT_NE(dropped_at, 0u) << "no frame decoded before the loss";
  // Every frame sent is decoded, the one that lost a packet included.
  EXPECT_TRUE(receiver.wait_frames(sent, 5s)) << receiver.frames_decoded() << " of " << sent;
  const auto r = receiver.repairs();
  EXPECT_EQ(r.dropped, 1u);
  EXPECT_GE(r.requested, 1u);
  EXPECT_GE(r.repaired, 1u);
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(log->count<ev::KeyframeRequest>(), keyframes_before);
}

TEST_F(HostPeerTest, ChannelsOpenAndCarryMessagesBothWays) {
  connect(start());
  ASSERT_TRUE(log->wait_for<ev::ChannelOpen>(3));
  for (auto label : {"control", "pointer", "file"}) ASSERT_TRUE(receiver.wait_channel(label, 10s));
  EXPECT_EQ(host->check_remote_fingerprint(), FingerprintCheck::Match);

  // Host → receiver.
  ASSERT_TRUE(sync(ex, host->send_control_message(protocol::DisplaySelect{3})).ok());
  ASSERT_TRUE(receiver.wait_texts("control", 1, 10s));
  EXPECT_EQ(receiver.texts("control")[0], R"({"type":"display.select","id":3})");
  ASSERT_TRUE(
      sync(ex, host->send_binary(DataChannelKind::File, std::vector<std::uint8_t>(65536, 7))).ok());
  ASSERT_TRUE(receiver.wait_bytes("file", 65536, 10s));

  // Receiver → host: a control message, an invalid one, pointer packets (old ones dropped,
  // wrong sizes ignored) and file bytes.
  ASSERT_TRUE(receiver.send_text("control", R"({"type":"display.select","id":1})"));
  ASSERT_TRUE(receiver.send_text("control", "{não é json"));
  auto packet = [](std::uint16_t x, std::uint32_t seq) {
    auto p = protocol::encode_pointer_packet(x / 65535.0, 0.5, seq);
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  ASSERT_TRUE(receiver.send_bytes("pointer", packet(100, 5)));
  ASSERT_TRUE(receiver.send_bytes("pointer", std::vector<std::uint8_t>(7, 1)));
  ASSERT_TRUE(receiver.send_bytes("file", {1, 2, 3}));
  ASSERT_TRUE(log->wait_for<ev::Control>());
  ASSERT_TRUE(log->wait_for<ev::InvalidControl>());
  ASSERT_TRUE(log->wait_for<ev::PointerMove>());
  ASSERT_TRUE(log->wait_for<ev::FileBytes>());
  for (auto& e : log->events()) {
    if (auto* c = std::get_if<ev::Control>(&e)) {
      EXPECT_EQ(c->message, protocol::ControlMessage(protocol::DisplaySelect{1}));
    }
    if (auto* m = std::get_if<ev::PointerMove>(&e)) {
      EXPECT_EQ(m->sequence, 5u);
      EXPECT_EQ(m->x, 100);
    }
    if (auto* f = std::get_if<ev::FileBytes>(&e)) {
      EXPECT_EQ(f->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    }
  }
  auto buffered = sync(ex, host->data_channel_buffered_amount());
  EXPECT_TRUE(buffered.ok());
}

TEST_F(HostPeerTest, TamperedAnswerFingerprintIsDetected) {
  connect(start(), [](std::string answer) {
    // Another certificate's fingerprint: the same value changed in one digit, in every section.
    auto p = answer.find("a=fingerprint:sha-256 ");
    EXPECT_NE(p, std::string::npos);
    const std::string real = answer.substr(p + 22, 95);
    std::string fake = real;
    fake[0] = fake[0] == 'A' ? 'B' : 'A';
    for (auto q = answer.find(real); q != std::string::npos; q = answer.find(real, q + 1))
      answer.replace(q, real.size(), fake);
    return answer;
  });
  EXPECT_EQ(host->check_remote_fingerprint(), FingerprintCheck::Mismatch);
  EXPECT_TRUE(host->remote_certificate_sha256().has_value());
}

TEST_F(HostPeerTest, CloseIsFinalAndPostsClosedOnce) {
  connect(start());
  ASSERT_TRUE(log->wait_for<ev::ChannelOpen>(3));
  ASSERT_TRUE(sync(ex, host->close()).ok());
  ASSERT_TRUE(sync(ex, host->close()).ok());
  EXPECT_TRUE(host->closed());
  const std::uint8_t au[] = {0, 0, 0, 1, 0x65};
  EXPECT_EQ(host->write_video_frame(au, 0).error().kind, HostSessionError::Kind::SessionClosed);
  auto sent = sync(ex, host->send_control_message(protocol::DisplaySelect{1}));
  EXPECT_EQ(sent.error().kind, HostSessionError::Kind::SessionClosed);
  EXPECT_FALSE(host->channel_open(DataChannelKind::Control));
  ASSERT_TRUE(log->wait([](const std::vector<HostEvent>& v) {
    int closed = 0;
    for (auto& e : v)
      if (auto* s = std::get_if<ev::ConnectionState>(&e))
        closed += s->state == HostConnectionState::Closed;
    return closed == 1;
  }));
}

// What the process holds that a session makes: descriptors, UDP sockets and the ICE agents'
// threads (webrtcbin names each "<element>:ice"; the name is cut at 15 characters).
struct Held {
  int descriptors = 0;
  int udp_sockets = 0;
  int ice_threads = 0;
  bool operator==(const Held&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Held& h) {
  return o << "descritores=" << h.descriptors << " udp=" << h.udp_sockets
           << " threads_ice=" << h.ice_threads;
}
Held held_now() {
  Held h;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)fd;
    ++h.descriptors;
  }
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("webrtcbin", 0) == 0 && name.find(":i") != std::string::npos) ++h.ice_threads;
  }
  h.udp_sockets = static_cast<int>(own_udp_sockets().size());
  return h;
}
// Waits (bounded) until the process holds no more than `limit`: the ICE threads end and the
// sockets close a moment after the close returns, on GStreamer's threads.
Held settle(const Held& limit) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::mutex m;
  std::condition_variable cv;
  Held h = held_now();
  while (std::chrono::steady_clock::now() < deadline &&
         (h.descriptors > limit.descriptors || h.udp_sockets > limit.udp_sockets ||
          h.ice_threads > limit.ice_threads)) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 20ms);  // polls the kernel's tables; there is no event to wait on
    h = held_now();
  }
  return h;
}

// Session after session, whichever way each ends, the process comes back to what it held after
// the first (which also loads GStreamer and makes the DTLS certificate). Every remote side sends,
// as a browser does by default, a candidate whose address is a hidden "….local" name.
TEST(HostPeerSessions, EachSessionReleasesItsIceAgentSocketsAndDescriptors) {
  rt::Runtime runtime{2, 1};
  auto ex = runtime.executor();
  enum class End { ClosedConnected, PeerGoneFirst, NeverAnswered };
  signaling::IceCandidate hidden;
  hidden.candidate =
      "candidate:9 1 udp 2122260223 0c6f2f7e-1b7e-4b4e-9f7e-3a2b1c0d9e8f.local 54321 typ host "
      "generation 0";
  hidden.sdp_mline_index = 0;
  auto session = [&](End end) {
    auto receiver = std::make_shared<ReceivingPeer>();
    HostPeerOptions options;
    options.bind_addresses = {"127.0.0.1"};
    auto created = sync(ex, create_host_peer_connection(ex, std::move(options)));
    ASSERT_TRUE(created) << created.error().text();
    auto host = created->session;
    std::weak_ptr<ReceivingPeer> weak = receiver;
    EventLog log(ex, created->events, [weak](const HostEvent& e) {
      auto* c = std::get_if<ev::LocalIceCandidate>(&e);
      if (auto r = weak.lock(); c && r)
        r->add_candidate(c->candidate.sdp_mline_index.value_or(0), c->candidate.candidate);
    });
    auto offer = sync(ex, host->create_offer());
    ASSERT_TRUE(offer) << offer.error().text();
    if (end != End::NeverAnswered) {
      ASSERT_TRUE(sync(ex, host->set_answer(receiver->answer(*offer))).ok());
      ASSERT_TRUE(sync(ex, host->add_remote_candidate(hidden)).ok());
      ASSERT_TRUE(log.wait_for<ev::ChannelOpen>(3));
      if (end == End::PeerGoneFirst) {
        // Gone without a word (webrtcbin 1.22 notices no silent peer): the session's own bound
        // closes it.
        receiver.reset();
      }
    } else {
      ASSERT_TRUE(sync(ex, host->add_remote_candidate(hidden)).ok());
    }
    ASSERT_TRUE(sync(ex, host->close()).ok());
  };
  session(End::ClosedConnected);
  ASSERT_FALSE(HasFatalFailure());
  // Only the descriptors of the first session's own making may stay (GLib's and GStreamer's
  // process-wide ones).
  const Held first = settle({std::numeric_limits<int>::max(), 0, 0});
  EXPECT_EQ(first.ice_threads, 0) << first;
  EXPECT_EQ(first.udp_sockets, 0) << first;
  for (int round = 0; round < 2 && !HasFatalFailure(); ++round)
    for (End end : {End::ClosedConnected, End::PeerGoneFirst, End::NeverAnswered}) {
      session(end);
      if (HasFatalFailure()) break;
      EXPECT_EQ(settle(first), first) << "rodada " << round << " fim " << static_cast<int>(end);
    }
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace ondix::host::testing
