/*
 * Starts the file service of a host session and ties it to the session's channels and to a
 * clipboard thread. Outgoing messages and blocks go through an adapter over the session, while
 * clipboard text from the partner passes through a slot shared by the service's callbacks. The
 * slot exists before the service and is filled after it, because the clipboard thread needs the
 * service's weak outlet. The inbox is both registered under the session's id and returned to the
 * caller.
 */
#include "app/host/host_files.h"

#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "core/arquivos/known_folders.h"
#include "core/base/log.h"

namespace ondix::app::host {

namespace {

auto& alog() { return ondix::log::get("ondix_viewer::app::arquivos"); }
auto& plog() { return ondix::log::get("ondix_viewer::app::arquivos::prancheta"); }

// Turns the session's results into the service's form: an empty optional means sent, a string is
// the error text. It shares ownership of the session, which therefore lives at least as long as
// these channels.
class SessionChannels final : public ondix::arquivos::HostFileChannels {
 public:
  explicit SessionChannels(std::shared_ptr<ondix::host::HostSession> s) : session_(std::move(s)) {}

  // `m` is held by reference across the await, so the caller must keep the message alive until the
  // task completes.
  rt::Task<std::optional<std::string>> send_control(const protocol::ControlMessage& m) override {
    auto sent = co_await session_->send_control_message(m);
    if (!sent) co_return sent.error().text();
    co_return std::nullopt;
  }
  rt::Task<std::optional<std::string>> send_file(std::vector<std::uint8_t> block) override {
    auto sent =
        co_await session_->send_binary(ondix::host::DataChannelKind::File, std::move(block));
    if (!sent) co_return sent.error().text();
    co_return std::nullopt;
  }
  // The variant's type tells the outcome: a number is the buffered byte count, a string the error.
  rt::Task<std::variant<std::uint64_t, std::string>> file_buffered_amount() override {
    auto amount = co_await session_->data_channel_buffered_amount();
    if (!amount) co_return amount.error().text();
    co_return *amount;
  }

 private:
  std::shared_ptr<ondix::host::HostSession> session_;
};

}  // namespace

void ClipboardWorkerSlot::text(std::string t) {
  // Held during `on_text` too, so `stop` cannot take and destroy the object in the middle of a
  // delivery.
  std::lock_guard lock(mutex_);
  if (sync_) sync_->on_text(std::move(t));
}

void ClipboardWorkerSlot::stop() {
  std::unique_ptr<clipboard::ClipboardSync> taken;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Moved out so that the join happens without the mutex; joining under it would block `text`
    // and `fill` until the thread ended.
    taken = std::move(sync_);
  }
  taken.reset();  // joins the thread
}

void ClipboardWorkerSlot::fill(std::unique_ptr<clipboard::ClipboardSync> sync) {
  {
    std::lock_guard lock(mutex_);
    // `stop` may run before the thread is handed over; storing it then would leave a thread that
    // no later `stop` is bound to end. A null `sync` may be stored, since `text` checks for it.
    if (!stopped_) {
      sync_ = std::move(sync);
      return;
    }
  }
  sync.reset();
}

std::unique_ptr<clipboard::ClipboardSync> start_x11_clipboard(
    clipboard::ClipboardRole role, std::shared_ptr<const std::atomic<bool>> flag,
    std::function<bool(protocol::ControlMessage)> send, std::shared_ptr<ondix::arquivos::FileUi> ui,
    std::string session_id, std::string display) {
  return start_system_clipboard(clipboard::SystemClipboard::create_x11(display), role,
                                std::move(flag), std::move(send), std::move(ui),
                                std::move(session_id));
}

std::unique_ptr<clipboard::ClipboardSync> start_system_clipboard(
    ondix::Result<std::unique_ptr<clipboard::SystemClipboard>, std::string> system,
    clipboard::ClipboardRole role, std::shared_ptr<const std::atomic<bool>> flag,
    std::function<bool(protocol::ControlMessage)> send, std::shared_ptr<ondix::arquivos::FileUi> ui,
    std::string session_id) {
  if (!system) {
    plog().warn("falha ao iniciar a área de transferência erro={}", system.error());
    return nullptr;
  }
  clipboard::ClipboardOutlet outlet;
  outlet.send = [send = std::move(send)](protocol::ControlMessage m) {
    // The result is dropped: a text the session cannot queue is not retried here. An empty
    // function is skipped, as calling it would throw.
    if (send) send(std::move(m));
  };
  outlet.too_large = [ui = std::move(ui), sid = std::move(session_id)](std::size_t bytes) {
    if (!ui) return;
    ui->notify_session_ui("ox:prancheta-grande",
                          fmt::format("{{\"sessionId\":\"{}\",\"bytes\":{},\"limite\":{}}}", sid,
                                      bytes, clipboard::kMaxClipboardText));
  };
  return clipboard::start_clipboard_thread(role, std::move(flag), std::move(outlet),
                                           std::move(*system));
}

std::shared_ptr<ondix::arquivos::HostFileChannels> host_file_channels(
    std::shared_ptr<ondix::host::HostSession> session) {
  return std::make_shared<SessionChannels>(std::move(session));
}

ondix::arquivos::HostFileInbox FilesContextAttach::open_host_file_session(HostFileOpen open) {
  const std::string sid = sessao::session_id_text(open.session_id);
  // Every new controlled session starts with clipboard sharing permitted.
  files_->clipboard_permission->store(true);
  auto slot = std::make_shared<ClipboardWorkerSlot>();
  ondix::arquivos::HostFileParams params;
  params.partner_name = open.partner_name;
  params.receive_folder = receive_folder;
  // The user's folders: the partner's starting points, the default receiving folder and the
  // folders a received file may not land in.
  params.known_folders = ondix::arquivos::known_folders_from_env();
  params.ui = files_->ui;
  params.registry = files_->registry;
  params.file_log = files_->file_log;
  // The service and the clipboard thread get the same atomic, so a change of permission reaches
  // both without a restart.
  params.clipboard_allowed = files_->clipboard_permission;
  params.session_id = sid;
  params.partner_id = open.partner_id.value;
  params.on_clipboard_text = [slot](std::string text) { slot->text(std::move(text)); };
  params.stop_clipboard = [slot] { slot->stop(); };
  // Each service gets a strand of its own: its handlers do not overlap, while those of other
  // sessions may run in parallel.
  auto inbox =
      ondix::arquivos::HostFileService::start(std::move(params), host_file_channels(open.session),
                                              boost::asio::make_strand(executor_), pool_);
  if (clipboard_)
    slot->fill(clipboard_(sid, files_->clipboard_permission, inbox.weak_outgoing(),
                          std::move(open.desktop)));
  files_->set_host_slot(sid, inbox);
  alog().debug("sessão de arquivos (host) aberta sid={}", sid);
  files_->emit_clipboard_state(sid);
  return inbox;
}

void FilesContextAttach::release_host_file_session(const sessao::SessionId& id) {
  files_->release_host_slot(sessao::session_id_text(id));
}

}  // namespace ondix::app::host
