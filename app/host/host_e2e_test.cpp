// The host session on loopback against a real receiving peer (a second webrtcbin): the service
// double's role is played by the session core's link, the controller's authentication by the
// real controller core over the "control" channel, the screen by a private X server.
#include "app/host/host_harness.h"
#include "core/arquivos/file_block.h"

#include "tests/host_peer/receiving_peer.h"
#include "tests/xvfb/xvfb.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <cstdlib>

namespace ondix::app::host {
namespace {

using namespace testing;

// Relays the host's trickled candidates (sent to the service) to the receiver.
void relay_candidates(Harness& h, ondix::host::testing::ReceivingPeer& rx, std::size_t& relayed) {
  auto sent = h.link->sent();
  for (; relayed < sent.size(); ++relayed)
    if (auto* ice = std::get_if<signaling::SignalIce>(&sent[relayed]);
        ice && !ice->candidate.candidate.empty())
      rx.add_candidate(ice->candidate.sdp_mline_index.value_or(0), ice->candidate.candidate);
}

bool wait_until(std::function<bool()> done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::mutex m;
  std::condition_variable cv;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::unique_lock lock(m);
    cv.wait_for(lock, 20ms);  // polls state owned by other threads; no event to wait on
  }
  return done();
}

struct XClient {
  explicit XClient(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~XClient() {
    if (d) XCloseDisplay(d);
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  bool key_down(KeySym sym) {
    char keys[32];
    XQueryKeymap(d, keys);
    const KeyCode code = XKeysymToKeycode(d, sym);
    return keys[code / 8] & (1 << (code % 8));
  }
  Display* d;
};

TEST(HostSessionE2e, StreamsAnXScreenToARealPeerAndInjectsItsInput) {
  auto server = ondix::testing::Xvfb::start(640, 480);
  setenv("DISPLAY", server->display_name().c_str(), 1);
  XClient x(server->display_name());
  ASSERT_TRUE(x.d);

  Harness h(Harness::Admission::ByUser, {}, server->display_name());
  ondix::host::testing::ReceivingPeer rx;
  // The process's first offer also loads GStreamer and has webrtcbin generate its DTLS
  // certificate: the wait is above the session's own bounds on webrtcbin.
  ASSERT_TRUE(h.link->wait_sent(1, 90s));
  const auto first = h.link->sent();
  auto* offer = std::get_if<signaling::SignalSdp>(&first[0]);
  ASSERT_TRUE(offer);
  const std::string answer = rx.answer(offer->sdp);
  ASSERT_FALSE(answer.empty());
  h.host_fp = *pake::sdp_fingerprint_sha256(offer->sdp);
  const auto controller_fp = pake::sdp_fingerprint_sha256(answer);
  ASSERT_TRUE(controller_fp);
  h.signal({sessao::HostSignal::Kind::Answer, answer, {}});
  std::size_t relayed = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        relay_candidates(h, rx, relayed);
        return rx.wait_channel("control", 10ms);
      },
      20s));

  // The controller speaks first on "control"; the host answers there.
  pake::ControllerPake controller(kPartner, kHost, *controller_fp, h.host_fp);
  auto send = [&](const pake::Messages& ms) {
    for (const auto& m : ms) rx.send_text("control", protocol::serialize_control_message(m));
  };
  send(pake::step_messages(controller.start_assisted().value()));
  std::size_t seen = 0;
  bool authenticated = false;
  ASSERT_TRUE(wait_until(
      [&] {
        auto texts = rx.texts("control");
        for (; seen < texts.size(); ++seen) {
          auto m = protocol::parse_control_message_text(texts[seen]);
          if (!m) continue;
          if (auto* r = std::get_if<protocol::AuthResult>(&m.value()); r && r->ok)
            authenticated = true;
          if (auto step = controller.handle(m.value())) send(pake::step_messages(step.value()));
        }
        return authenticated;
      },
      20s));

  // A still screen from the start (nothing has ever been painted): the receiver still decodes a
  // picture, although its decoder may have missed the first key frame and sent no PLI.
  EXPECT_TRUE(rx.wait_frames(1, 30s)) << rx.frames_decoded();

  // Decodable H.264 of the X screen at its size.
  // A moving screen: the X client paints the root window.
  GC gc = XCreateGC(x.d, DefaultRootWindow(x.d), 0, nullptr);
  unsigned long colour = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        if (rx.frames_decoded() >= 3) return true;
        XSetForeground(x.d, gc, colour += 0x010203);
        XFillRectangle(x.d, DefaultRootWindow(x.d), gc, 0, 0, 640, 480);
        XFlush(x.d);
        return false;
      },
      20s))
      << rx.frames_decoded();
  XFreeGC(x.d, gc);
  EXPECT_EQ(rx.frame_size(), (std::pair<int, int>(640, 480)));

  // A still screen sends only a refresh about once a second; a PLI brings a key frame at once.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto n = rx.frames_decoded();
        return !rx.wait_frames(n + 1, 300ms);
      },
      10s));
  const auto before = rx.frames_decoded();
  rx.request_key_frame();
  EXPECT_TRUE(rx.wait_frames(before + 1, 10s));

  // Mouse and key messages reach the X server.
  send({protocol::MouseButton{protocol::MouseButtonKind::Left, true, 0.5f, 0.25f},
        protocol::MouseButton{protocol::MouseButtonKind::Left, false, 0.5f, 0.25f},
        protocol::Key{0x04, true}});  // HID "a"
  EXPECT_TRUE(wait_until(
      [&] {
        auto [px, py] = x.pointer();
        return std::abs(px - 320) <= 1 && std::abs(py - 120) <= 1 && x.key_down(XK_a);
      },
      10s));
  send({protocol::Key{0x04, false}});
  EXPECT_TRUE(wait_until([&] { return !x.key_down(XK_a); }, 10s));

  // The viewer draws the pointer: a shape message follows the pointer's change.
  send({protocol::CursorLocal{true}});
  XDefineCursor(x.d, DefaultRootWindow(x.d), XCreateFontCursor(x.d, 58 /* XC_hand2 */));
  XFlush(x.d);
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& t : rx.texts("control"))
          if (t.find("\"cursor.shape\"") != std::string::npos) return true;
        return false;
      },
      10s));

  // A download on the real channels: requested and offered on "control", its blocks on "file".
  ondix::arquivos::testing::TempDir shared;
  const std::string content =
      ondix::arquivos::testing::random_bytes(5 * ondix::arquivos::kMaxBlockPayload + 3, 9);
  ondix::arquivos::testing::write_file(shared / "baixar.bin", content);
  const auto has_text = [&](const char* kind) {
    for (const auto& t : rx.texts("control"))
      if (t.find(kind) != std::string::npos) return true;
    return false;
  };
  const auto file_before = rx.bytes_received("file");
  send({protocol::FileGet{3, shared / "baixar.bin"}});
  EXPECT_TRUE(wait_until([&] { return has_text("\"file.offer\""); }, 10s));
  send({protocol::FileAccept{3, 0}});
  EXPECT_TRUE(
      rx.wait_bytes("file", file_before + content.size() + 6 * ondix::arquivos::kBlockHeader, 10s))
      << rx.bytes_received("file") - file_before;
  EXPECT_TRUE(wait_until([&] { return has_text("\"file.done\""); }, 10s));

  // The user ends it: everything is torn down and the task ends.
  boost::asio::co_spawn(h.runtime.executor(), sessao::end_session_locally(h.app, h.id),
                        boost::asio::use_future)
      .wait_for(10s);
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.real->closed());
}

}  // namespace
}  // namespace ondix::app::host
