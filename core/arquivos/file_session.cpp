/*
 * Session events create, replace or end the controller's file session, and a received control
 * message goes from routing through that session's bounded inbox to its control loop. The loop
 * passes file messages to the transfer engine and the other kinds it knows to the hooks. What the
 * engine answers leaves as JSON events to the web UI. The loop, the idle tick and closing all
 * reach the engine through with_engine, so their operations never overlap. The two slots have a
 * mutex each, as has the table of listed sizes.
 */
#include "core/arquivos/file_session.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/arquivos/known_folders.h"
#include "core/base/log.h"

namespace ondix::arquivos {
namespace {
auto& clog_() { return ondix::log::get("ondix_viewer::app::arquivos::controlador"); }
auto& alog() { return ondix::log::get("ondix_viewer::app::arquivos"); }

// Invalid UTF-8 in a string is replaced instead of making dump throw, so a path or name with odd
// bytes can't abort an event. The -1 indent keeps the JSON on one line.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

FilesContext::FilesContext(std::shared_ptr<FileUi> ui_handle, boost::asio::any_io_executor executor,
                           boost::asio::thread_pool& pool)
    : ui(std::move(ui_handle)), executor_(std::move(executor)), pool_(pool) {}

void FilesContext::open_file_session(std::string_view tipo, const std::string& session_id,
                                     std::string_view papel, ControllerHooks hooks) {
  if (session_id.empty()) return;
  // The displaced session is carried out of the locked block, so closing it starts with
  // controller_mutex_ free. A second "iniciada" displaces the current session even when the id is
  // the same.
  std::shared_ptr<FileSession> to_close;
  if (tipo == "iniciada" && papel == "controller") {
    auto session = FileSession::start(*this, session_id, std::move(hooks), executor_, pool_);
    std::lock_guard lock(controller_mutex_);
    to_close = std::exchange(controller_slot_, session);
  } else if (tipo == "encerrada") {
    {
      std::lock_guard lock(controller_mutex_);
      // The id must match, so a late "encerrada" of an older session leaves the one that replaced
      // it running.
      if (controller_slot_ && controller_slot_->session_id() == session_id)
        to_close = std::exchange(controller_slot_, nullptr);
    }
    release_host_slot(session_id);
  }
  if (to_close) {
    auto task = to_close->close();
    boost::asio::co_spawn(executor_, std::move(task), boost::asio::detached);
  }
}

std::shared_ptr<FileSession> FilesContext::current_file_session() const {
  std::lock_guard lock(controller_mutex_);
  return controller_slot_;
}

bool FilesContext::route_file_control(const std::string& session_id, protocol::ControlMessage m) {
  auto s = current_file_session();
  if (!s || s->session_id() != session_id) return false;
  // A refused send loses the message, yet the result is still true: it says that the session
  // matched, not that the message was queued.
  if (!s->inbox_->try_send(rt::error_code{}, std::move(m)))
    clog_().warn("fila do control (arquivos) cheia; mensagem descartada");
  return true;
}

void FilesContext::set_host_slot(const std::string& session_id, HostFileInbox inbox) {
  // The permission goes back to allowed before the new slot can be seen. set_clipboard_permission
  // needs a matching slot, so a choice made for the new session can't be overwritten by this
  // reset.
  clipboard_permission->store(true);
  std::lock_guard lock(host_mutex_);
  host_slot_.emplace(session_id, std::move(inbox));
}

void FilesContext::release_host_slot(const std::string& session_id) {
  // Receives the slot's content so that the inbox end is destroyed after host_mutex_ is released,
  // not under it.
  std::optional<std::pair<std::string, HostFileInbox>> released;
  {
    std::lock_guard lock(host_mutex_);
    if (host_slot_ && host_slot_->first == session_id)
      released = std::exchange(host_slot_, std::nullopt);
  }
  if (released) alog().info("sessão de arquivos (host) liberada sid={}", session_id);
}

bool FilesContext::set_clipboard_permission(const std::string& session_id, bool allowed) {
  {
    std::lock_guard lock(host_mutex_);
    if (!host_slot_ || host_slot_->first != session_id) return false;
  }
  clipboard_permission->store(allowed);
  alog().info("área de transferência da sessão session_id={} permitir={}", session_id, allowed);
  emit_clipboard_state(session_id);
  return true;
}

void FilesContext::emit_clipboard_state(const std::string& session_id) {
  if (!ui) return;
  nlohmann::json j;
  j["sessionId"] = session_id;
  j["permitida"] = clipboard_permission->load();
  ui->notify_session_ui("ox:prancheta", dump(j));
}

FileSession::FileSession(FilesContext& ctx, std::string session_id, ControllerHooks hooks,
                         boost::asio::any_io_executor executor, boost::asio::thread_pool& pool)
    : ui_(ctx.ui),
      session_id_(std::move(session_id)),
      hooks_(std::move(hooks)),
      strand_(boost::asio::make_strand(executor)),
      pool_(pool),
      inbox_(std::make_shared<rt::Queue<protocol::ControlMessage>>(executor,
                                                                   kControllerInboxCapacity)) {
  std::string folder;
  // Without a default receive folder, files go to the system's temporary directory.
  if (auto d = default_receive_folder(known_folders_from_env()))
    folder = *d;
  else
    folder = std::filesystem::temp_directory_path().string();
  FileReceiver rx({folder, kMaxFileSize, std::nullopt, ctx.file_log});
  engine_ =
      std::make_unique<TransferEngine>(EngineParams{session_id_, std::nullopt, ctx.ui, ctx.registry,
                                                    ctx.file_log, strand_, &pool_, this},
                                       std::move(rx));
}

FileSession::~FileSession() = default;

std::shared_ptr<FileSession> FileSession::start(FilesContext& ctx, const std::string& session_id,
                                                ControllerHooks hooks,
                                                boost::asio::any_io_executor executor,
                                                boost::asio::thread_pool& pool) {
  std::shared_ptr<FileSession> s(
      new FileSession(ctx, session_id, std::move(hooks), executor, pool));
  // The owner can only be set here, since no shared_ptr to the session exists while its
  // constructor runs. It comes before the loops are spawned, so neither of them meets an engine
  // without an owner.
  s->engine_->set_owner(s);
  auto loop = s->control_loop();
  boost::asio::co_spawn(s->strand_, std::move(loop), boost::asio::detached);
  auto tick = tick_loop(s, s->strand_);
  boost::asio::co_spawn(s->strand_, std::move(tick), boost::asio::detached);
  clog_().info("arquivos da sessão (controlador) prontos session_id={}", session_id);
  return s;
}

void FileSession::queue_ui_control(const protocol::ControlMessage& m) {
  if (closed_ || !ui_) return;
  nlohmann::json j;
  j["sessionId"] = session_id_;
  j["mensagem"] = protocol::serialize_control_message(m);
  ui_->emit_to_main("ox:control-enviar", dump(j));
}

// The engine gets this session as its outlet while engine_ is still null, hence the check.
void FileSession::send_control(protocol::ControlMessage m) {
  queue_ui_control(m);
  // Closing runs detached: the slot is already empty when this function returns, while the engine
  // may still be finishing an earlier operation.
  if (engine_ && engine_->take_dispatch_pending()) emit_file_ready();
}

void FileSession::emit_file_ready() {
  if (!ui_) return;
  nlohmann::json j;
  j["sessionId"] = session_id_;
  ui_->emit_to_main("ox:arquivo-pronto", dump(j));
}

void FileSession::after_engine(TransferEngine& engine,
                               const std::vector<protocol::ControlMessage>& out) {
  for (const auto& m : out) queue_ui_control(m);
  if (engine.take_dispatch_pending()) emit_file_ready();
}

void FileSession::remember_listed_sizes(const std::string& dir,
                                        const std::vector<protocol::FsEntry>& entries) {
  std::lock_guard lock(sizes_mutex_);
  // The bound is tested before adding, and the whole table is dropped at once. With 20000 sizes
  // held, a listing of 500 files brings it to 20500, and the next call empties it first.
  if (listed_sizes_.size() > kListedSizesBound) listed_sizes_.clear();
  // The separator is guessed from the folder's text: a backslash anywhere or a colon in second
  // place means Windows. "C:" with "a.txt" gives "C:\a.txt", and "/home" with "c" gives "/home/c".
  const char sep =
      dir.find('\\') != std::string::npos || (dir.size() > 1 && dir[1] == ':') ? '\\' : '/';
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    std::string key = dir;
    if (key.empty() || key.back() != sep) key += sep;
    key += e.name;
    listed_sizes_[key] = e.size;
  }
}

std::optional<std::uint64_t> FileSession::listed_size(const std::string& path) const {
  std::lock_guard lock(sizes_mutex_);
  auto it = listed_sizes_.find(path);  // exact text: Linux paths are case-sensitive
  if (it == listed_sizes_.end()) return std::nullopt;
  return it->second;
}

rt::Task<void> FileSession::control_loop() {
  // The loop owns the session while it runs. It must therefore end, through the closed inbox or
  // the flag, before the session can be destroyed.
  auto self = shared_from_this();
  auto inbox = inbox_;
  for (;;) {
    auto m = co_await rt::receive(*inbox);
    if (!m || closed_) break;
    // The kind is read before the message is moved from below.
    const auto kind = protocol::control_kind(*m);
    using K = protocol::ControlKind;
    // This range test relies on the enumerators from FileOffer to FileCancel being contiguous and
    // all of them file messages.
    if (kind >= K::FileOffer && kind <= K::FileCancel) {
      auto op = with_engine([msg = std::move(*m), self](TransferEngine& e) -> rt::Task<void> {
        auto handled = e.handle_message(msg, PathPolicy{});
        auto out = co_await std::move(handled);
        self->after_engine(e, out);
      });
      // Waiting here keeps messages in arrival order: the next one is not taken until the engine
      // has finished this one.
      co_await std::move(op);
    } else if (kind == K::FsRootsResult || kind == K::FsListResult || kind == K::FsError) {
      if (hooks_.on_fs_answer) hooks_.on_fs_answer(std::move(*m));
    } else if (kind == K::ClipboardText) {
      if (hooks_.on_clipboard_text)
        hooks_.on_clipboard_text(std::get<protocol::ClipboardText>(*m).text);
    } else {
      clog_().debug("control ignorado (arquivos)");
    }
  }
}

// Only a weak pointer is kept across the wait, so the timer doesn't prolong the session's life.
// After a close the loop itself may linger until its next wake, up to 30 seconds.
rt::Task<void> FileSession::tick_loop(std::weak_ptr<FileSession> weak,
                                      boost::asio::strand<boost::asio::any_io_executor> strand) {
  boost::asio::steady_timer timer(strand);
  for (;;) {
    timer.expires_after(std::chrono::seconds(30));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto s = weak.lock();
    if (!s || s->closed()) co_return;
    auto op = s->with_engine([s](TransferEngine& e) -> rt::Task<void> {
      s->after_engine(e, e.expire_idle());
      co_return;
    });
    co_await std::move(op);
  }
}

rt::Task<void> FileSession::close() {
  auto self = shared_from_this();
  // The flag goes up first, so messages produced from here on are dropped by queue_ui_control. The
  // engine then loses its connection after the operation in progress, and closing the inbox lets
  // control_loop end and give up its reference.
  closed_ = true;
  auto op = with_engine([](TransferEngine& e) -> rt::Task<void> {
    e.connection_lost();
    co_return;
  });
  co_await std::move(op);
  {
    std::lock_guard lock(sizes_mutex_);
    listed_sizes_.clear();
  }
  inbox_->close();
  if (hooks_.stop_clipboard) {
    auto stop = hooks_.stop_clipboard;
    try {
      // The hook may block, so it runs on the pool and not on the executor. An exception from it
      // is swallowed, as the session is ending anyway.
      co_await rt::run_blocking(pool_, stop);
    } catch (const std::exception&) {
    }
  }
  clog_().info("arquivos da sessão (controlador) encerrados");
}

}  // namespace ondix::arquivos
