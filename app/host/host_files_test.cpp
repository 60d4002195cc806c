// The controlled computer's file service inside a host session: what arrives on "control" and
// "file" after authentication reaches it, its answers and blocks leave through the session's
// channels with the channel's buffered amount as back-pressure, and it ends with the session.
#include "app/host/host_harness.h"

#include "core/arquivos/file_block.h"
#include "core/arquivos/file_window.h"
#include "core/arquivos/sha256.h"
#include "tests/xvfb/xclip.h"
#include "tests/xvfb/xvfb.h"

namespace ondix::app::host {
namespace {

using namespace testing;
using ondix::arquivos::testing::random_bytes;
using ondix::arquivos::testing::read_file;
using ondix::arquivos::testing::write_file;
using Recorded = FakeHostPeer::Recorded;

template <class M, class P>
std::optional<M> find_sent(const Recorded& r, P pred) {
  for (const auto& m : r.control_sent)
    if (auto* x = std::get_if<M>(&m); x && pred(*x)) return *x;
  return std::nullopt;
}

template <class M, class P>
bool has_sent(const Recorded& r, P pred) {
  return find_sent<M>(r, pred).has_value();
}

std::vector<std::vector<std::uint8_t>> blocks_of(std::uint32_t id, const std::string& content) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0, seq = 0; at < content.size();
       at += ondix::arquivos::kMaxBlockPayload, ++seq) {
    const auto n = std::min(ondix::arquivos::kMaxBlockPayload, content.size() - at);
    const auto* p = reinterpret_cast<const std::uint8_t*>(content.data() + at);
    out.push_back(ondix::arquivos::encode_file_block(id, static_cast<std::uint32_t>(seq), {p, n}));
  }
  return out;
}

std::string sha256_hex(const std::string& s) {
  ondix::arquivos::Sha256 h;
  h.update({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  return h.final_hex();
}

// The payload of the file-channel blocks of one transfer, in their order.
std::string received_payload(const Recorded& r, std::uint32_t id) {
  std::string out;
  std::uint32_t next = 0;
  for (const auto& [kind, bytes] : r.binary_sent) {
    if (kind != DataChannelKind::File) continue;
    auto b = ondix::arquivos::read_file_block(bytes);
    if (!b || b->transfer_id != id) continue;
    EXPECT_EQ(b->seq, next++);
    out.append(b->payload.begin(), b->payload.end());
  }
  return out;
}

void authenticate(Harness& h) {
  h.answer(h.controller_fp);
  h.connect();
  h.peer->set_channel_open(DataChannelKind::File, true);
  pake::ControllerPake controller(kPartner, kHost, h.controller_fp, h.host_fp);
  auto first = controller.start_assisted();
  ASSERT_TRUE(first);
  h.deliver(pake::step_messages(first.value()));
  ASSERT_TRUE(h.play_controller(controller, [&] { return h.sent_authenticated(); }));
}

TEST(HostFiles, BrowsingUploadAndDownloadGoThroughTheSessionsChannels) {
  Harness h(Harness::Admission::ByUser);
  authenticate(h);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(h.file_ui->wait_event("ox:prancheta", {"\"permitida\":true"}));
  ondix::arquivos::testing::TempDir shared;
  write_file(shared / "leia.txt", "conteúdo");

  // Browsing: "fs.list" on "control" is answered on "control".
  h.peer->post(hev::Control{protocol::FsList{1, shared.path(), std::nullopt}});
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) {
        return has_sent<protocol::FsListResult>(r, [](auto& x) { return x.request_id == 1; });
      },
      10s));
  auto listing = *find_sent<protocol::FsListResult>(h.peer->recorded(),
                                                    [](auto& x) { return x.request_id == 1; });
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "leia.txt");

  // Upload: the offer on "control", the blocks on "file", the verified file in the folder; every
  // 64 KiB of blocks taken is reported back on "file".
  const std::string up = random_bytes(4 * ondix::arquivos::kMaxBlockPayload + 123, 3);
  h.peer->post(hev::Control{protocol::FileOffer{5, "enviado.bin", up.size(), sha256_hex(up), {}}});
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) {
        return has_sent<protocol::FileAccept>(r, [](auto& x) { return x.transfer_id == 5; });
      },
      10s));
  for (auto& b : blocks_of(5, up)) h.peer->post(hev::FileBytes{std::move(b)});
  h.peer->post(hev::Control{protocol::FileDone{5}});
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) {
        return has_sent<protocol::FileResult>(r, [](auto& x) { return x.transfer_id == 5; });
      },
      10s));
  EXPECT_TRUE(find_sent<protocol::FileResult>(h.peer->recorded(), [](auto& x) {
                return x.transfer_id == 5;
              })->ok);
  EXPECT_EQ(read_file(h.received / "enviado.bin"), up);
  std::vector<std::uint64_t> reports;
  for (const auto& [kind, bytes] : h.peer->recorded().binary_sent)
    if (auto n = ondix::arquivos::read_file_report(bytes); n && kind == DataChannelKind::File)
      reports.push_back(*n);
  EXPECT_EQ(reports, std::vector<std::uint64_t>{4 * ondix::arquivos::kMaxBlockMessage});

  // Download while the "file" channel holds more than the pause mark: the offer goes out, no
  // block does, however many round trips pass.
  const std::string down = random_bytes(40 * ondix::arquivos::kMaxBlockPayload + 5, 4);
  write_file(shared / "baixar.bin", down);
  h.peer->set_buffered_amount(ondix::arquivos::kPauseAbove + 1);
  h.peer->post(hev::Control{protocol::FileGet{9, shared / "baixar.bin"}});
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) {
        return has_sent<protocol::FileOffer>(r, [](auto& x) { return x.transfer_id == 9; });
      },
      10s));
  h.peer->post(hev::Control{protocol::FileAccept{9, 0}});
  for (std::uint32_t round = 2; round <= 4; ++round) {
    h.peer->post(hev::Control{protocol::FsList{round, shared.path(), std::nullopt}});
    ASSERT_TRUE(h.peer->wait_recorded(
        [round](const Recorded& r) {
          return has_sent<protocol::FsListResult>(r,
                                                  [&](auto& x) { return x.request_id == round; });
        },
        10s));
  }
  EXPECT_EQ(received_payload(h.peer->recorded(), 9), "") << "sent above the pause mark";
  // The channel drains: its low-mark report resumes the pump, and the whole file arrives.
  h.peer->set_buffered_amount(0);
  h.peer->post(hev::FileBufferedLow{});
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) {
        return has_sent<protocol::FileDone>(r, [](auto& x) { return x.transfer_id == 9; });
      },
      10s));
  EXPECT_EQ(received_payload(h.peer->recorded(), 9), down);
}

TEST(HostFiles, TheServiceEndsWithTheSessionAndKeepsAnInterruptedReceive) {
  Harness h(Harness::Admission::ByUser);
  authenticate(h);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string up = random_bytes(10 * ondix::arquivos::kMaxBlockPayload, 5);
  h.peer->post(hev::Control{protocol::FileOffer{6, "parcial.bin", up.size(), sha256_hex(up), {}}});
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) {
        return has_sent<protocol::FileAccept>(r, [](auto& x) { return x.transfer_id == 6; });
      },
      10s));
  auto blocks = blocks_of(6, up);
  for (std::size_t i = 0; i < 3; ++i) h.peer->post(hev::FileBytes{blocks[i]});
  // A round trip behind the blocks: they have been handed to the service.
  h.peer->post(hev::Control{protocol::FsRoots{}});
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) {
        return has_sent<protocol::FsRootsResult>(r, [](auto&) { return true; });
      },
      10s));

  boost::asio::co_spawn(h.runtime.executor(), sessao::end_session_locally(h.app, h.id),
                        boost::asio::use_future)
      .wait_for(10s);
  EXPECT_TRUE(h.finished());
  // The service ended (only its end loses the engine's connection) and kept the partial file.
  EXPECT_TRUE(h.file_ui->wait_event("ox:transferencia", {"connection_lost"}));
  EXPECT_TRUE(ondix::arquivos::testing::exists_nofollow(h.received / "parcial.bin.part"));
  EXPECT_FALSE(ondix::arquivos::testing::exists_nofollow(h.received / "parcial.bin"));
}

// The real clipboard thread, telling the test when it has ended (joined).
class JoinedSignal final : public clipboard::ClipboardSync {
 public:
  JoinedSignal(std::unique_ptr<clipboard::ClipboardSync> inner,
               std::shared_ptr<std::promise<void>> p)
      : inner_(std::move(inner)), joined_(std::move(p)) {}
  ~JoinedSignal() override {
    inner_.reset();
    joined_->set_value();
  }
  void on_text(std::string text) override { inner_->on_text(std::move(text)); }

 private:
  std::unique_ptr<clipboard::ClipboardSync> inner_;
  std::shared_ptr<std::promise<void>> joined_;
};

std::size_t clipboard_sends(const Recorded& r, const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : r.control_sent)
    if (auto* c = std::get_if<protocol::ClipboardText>(&m); c && c->text == text) ++n;
  return n;
}

TEST(HostFiles, ClipboardTextCrossesTheSessionOncePerChangeWithoutEchoAndObeysThePermission) {
  auto x = ondix::testing::Xvfb::start(64, 64);
  ondix::testing::XClip clip(x->display_name());
  ASSERT_TRUE(clip.copy("antes da sessão"));
  Harness h(Harness::Admission::ByUser);
  auto joined = std::make_shared<std::promise<void>>();
  auto joined_f = joined->get_future();
  h.file_attach->set_clipboard(
      [&, display = x->display_name()](
          const std::string& sid, std::shared_ptr<const std::atomic<bool>> allowed,
          std::function<bool(protocol::ControlMessage)> outlet,
          capture::SharedRemoteDesktop) -> std::unique_ptr<clipboard::ClipboardSync> {
        auto inner = start_x11_clipboard(clipboard::ClipboardRole::Host, std::move(allowed),
                                         std::move(outlet), h.file_ui, sid, display);
        if (!inner) return nullptr;
        return std::make_unique<JoinedSignal>(std::move(inner), joined);
      });
  authenticate(h);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(h.file_ui->wait_event("ox:prancheta", {"\"permitida\":true"}));

  // The partner's text lands on the desktop's clipboard (the thread is running from then on).
  h.peer->post(hev::Control{protocol::ClipboardText{"do controlador"}});
  ASSERT_TRUE(clip.wait_for_text("do controlador"));
  // A local copy goes out on "control", once however often it is copied; an echo of the
  // partner's text would have gone out before it.
  ASSERT_TRUE(clip.copy("copiado no host"));
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) { return clipboard_sends(r, "copiado no host") == 1; }, 10s));
  ASSERT_TRUE(clip.copy("copiado no host"));
  ASSERT_TRUE(clip.copy("depois"));
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) { return clipboard_sends(r, "depois") == 1; }, 10s));
  // Too large to share: reported to the UI, not sent.
  const std::string large(clipboard::kMaxClipboardText + 1, 'a');
  ASSERT_TRUE(clip.copy(large));
  EXPECT_TRUE(
      h.file_ui->wait_event("ox:prancheta-grande", {"\"bytes\":61441", "\"limite\":61440"}));

  // The user withdraws the permission: a text the partner sends is dropped.
  ASSERT_TRUE(h.files_context->set_clipboard_permission(sessao::session_id_text(h.id), false));
  EXPECT_TRUE(h.file_ui->wait_event("ox:prancheta", {"\"permitida\":false"}));
  h.peer->post(hev::Control{protocol::ClipboardText{"recusado"}});
  h.peer->post(hev::Control{protocol::FsRoots{}});  // behind the text in the service's inbox
  ASSERT_TRUE(h.peer->wait_recorded(
      [](const Recorded& r) {
        return has_sent<protocol::FsRootsResult>(r, [](auto&) { return true; });
      },
      10s));
  // The session's end ends the thread, after it has taken what was queued for it.
  boost::asio::co_spawn(h.runtime.executor(), sessao::end_session_locally(h.app, h.id),
                        boost::asio::use_future)
      .wait_for(10s);
  ASSERT_EQ(joined_f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(clip.paste(), large);

  const auto r = h.peer->recorded();
  EXPECT_EQ(clipboard_sends(r, "antes da sessão"), 0u);
  EXPECT_EQ(clipboard_sends(r, "do controlador"), 0u);
  EXPECT_EQ(clipboard_sends(r, "copiado no host"), 1u);
  EXPECT_EQ(clipboard_sends(r, large), 0u);
}

}  // namespace
}  // namespace ondix::app::host
