/*
 * Ties session events to the files engine and hands the partner's browsing answers to the commands
 * waiting for them. When a controller session starts, AppFiles installs new BrowseWaiters, opens
 * the engine session with hooks that point at them, and then starts the clipboard worker; when it
 * ends, the waiters are closed and its staged files are cleared. AppFiles guards the current
 * waiters pointer with its mutex, and BrowseWaiters guards its slots with another. Slots are
 * filled or dropped after the lock is released.
 */
#include "app/arquivos/arquivos_app.h"

#include <boost/asio/post.hpp>

#include "app/sessao/vocab.h"
#include "core/base/log.h"
#include "shell/page_message.h"

namespace ondix::app {

namespace {
auto& arquivos_app_log() { return ondix::log::get("ondix_viewer::app::arquivos::controlador"); }

// fetch_add returns the old value: the call that gets 4294967295 wraps the counter to 0, and the
// next call draws 0, draws again and returns 1.
std::uint32_t take_nonzero(std::atomic<std::uint32_t>& counter) {
  std::uint32_t v = counter.fetch_add(1);
  if (v == 0) v = counter.fetch_add(1);  // 0 is never an id; after a wrap, take the next
  // Other threads can wrap the counter between the two draws, so the second is checked too.
  return v == 0 ? 1 : v;
}

std::atomic<std::uint32_t> g_transfer_ids{1};

// Text that does not parse becomes JSON null, so the event is still emitted, without a payload.
nlohmann::json parse_payload(std::string payload) {
  auto j = shell::parse_json(payload);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

// A missing field and one that is not a string both read as empty, which open_file_session treats
// as no session id or an unknown kind.
std::string text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::uint32_t next_transfer_id() { return take_nonzero(g_transfer_ids); }

void FileUiAdapter::emit_to_main(std::string_view event, std::string payload_json) {
  if (ui_) ui_->emit_to_main(event, parse_payload(std::move(payload_json)));
}

void FileUiAdapter::notify_session_ui(std::string_view event, std::string payload_json) {
  if (ui_) ui_->notify_session_ui(event, parse_payload(std::move(payload_json)));
}

std::uint32_t BrowseWaiters::take_request_id() { return take_nonzero(next_request_); }

std::optional<FsReply> BrowseWaiters::add_listing(boost::asio::any_io_executor ex,
                                                  std::uint32_t request_id) {
  auto [tx, rx] = rt::make_oneshot<protocol::ControlMessage>(ex);
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the insertion: a slot added after close() emptied the map would
  // wait until its deadline for an answer that cannot come.
  if (closed_) return std::nullopt;
  listings_[request_id] = std::move(tx);
  return std::move(rx);
}

void BrowseWaiters::remove_listing(std::uint32_t request_id) {
  // Declared before the lock, hence destroyed after it: dropping a sender wakes its waiter, and
  // that must not happen while the mutex is held.
  rt::OneShotSender<protocol::ControlMessage> dropped;
  std::lock_guard lock(mutex_);
  if (auto it = listings_.find(request_id); it != listings_.end()) {
    dropped = std::move(it->second);
    listings_.erase(it);
  }
}

std::optional<FsReply> BrowseWaiters::add_roots(boost::asio::any_io_executor ex, bool& first) {
  auto [tx, rx] = rt::make_oneshot<protocol::ControlMessage>(ex);
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  // Only the first waiter has to send the request; those that join later share its answer.
  first = roots_.empty();
  roots_.push_back(std::move(tx));
  return std::move(rx);
}

void BrowseWaiters::drop_roots() {
  std::vector<rt::OneShotSender<protocol::ControlMessage>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(roots_);
}

void BrowseWaiters::deliver(const protocol::ControlMessage& answer) {
  // Set even when no command claims the answer, because it shows that the partner responds; later
  // waits then use the shorter limit.
  peer_answered_ = true;
  std::optional<std::uint32_t> listing;
  if (const auto* r = std::get_if<protocol::FsListResult>(&answer)) listing = r->request_id;
  // An error with request id 0 belongs to no listing and goes to the roots waiters below.
  if (const auto* e = std::get_if<protocol::FsError>(&answer); e && e->request_id != 0)
    listing = e->request_id;
  if (listing) {
    rt::OneShotSender<protocol::ControlMessage> slot;
    {
      std::lock_guard lock(mutex_);
      auto it = listings_.find(*listing);
      if (it == listings_.end()) return;  // the command gave up
      // The slot is taken out under the lock and filled outside it. Erasing it also makes a second
      // answer with the same id find nothing.
      slot = std::move(it->second);
      listings_.erase(it);
    }
    slot.send(answer);
    return;
  }
  std::vector<rt::OneShotSender<protocol::ControlMessage>> slots;
  {
    std::lock_guard lock(mutex_);
    slots.swap(roots_);
  }
  for (auto& s : slots) s.send(answer);
}

void BrowseWaiters::close() {
  // Both containers outlive the lock guard, so the waiters are woken once the mutex is free.
  std::map<std::uint32_t, rt::OneShotSender<protocol::ControlMessage>> listings;
  std::vector<rt::OneShotSender<protocol::ControlMessage>> roots;
  std::lock_guard lock(mutex_);
  closed_ = true;
  listings.swap(listings_);
  roots.swap(roots_);
}

AppFiles::AppFiles(std::shared_ptr<sessao::UiShell> ui, boost::asio::any_io_executor executor,
                   boost::asio::thread_pool& pool)
    : ui_(ui),
      executor_(executor),
      pool_(pool),
      context_(std::make_shared<FileUiAdapter>(std::move(ui)), executor, pool) {}

void AppFiles::open_file_session(const nlohmann::json& session_event) {
  if (!session_event.is_object()) return;
  open_file_session(text_field(session_event, "tipo"), text_field(session_event, "sessionId"),
                    text_field(session_event, "papel"));
}

void AppFiles::open_file_session(std::string_view tipo, const std::string& session_id,
                                 std::string_view papel) {
  if (session_id.empty()) return;
  std::shared_ptr<BrowseWaiters> ended;
  if (tipo == "iniciada" && papel == "controller") {
    auto browse = std::make_shared<BrowseWaiters>(session_id);
    // The hook holds the waiters weakly, so the engine does not keep them alive and a late answer
    // to a released session is ignored.
    std::weak_ptr<BrowseWaiters> weak = browse;
    ondix::arquivos::ControllerHooks hooks;
    hooks.on_fs_answer = [weak](protocol::ControlMessage m) {
      if (auto b = weak.lock()) b->deliver(m);
    };
    // The slot exists before its worker: the hooks need it when the session is opened, while the
    // worker can start only once the session is there.
    auto clipboard = std::make_shared<host::ClipboardWorkerSlot>();
    hooks.on_clipboard_text = [clipboard](std::string text) { clipboard->text(std::move(text)); };
    hooks.stop_clipboard = [clipboard] { clipboard->stop(); };
    {
      std::lock_guard lock(mutex_);
      ended = std::exchange(browse_, browse);
    }
    context_.open_file_session(tipo, session_id, papel, std::move(hooks));
    start_controller_clipboard(session_id, clipboard);
  } else {
    if (tipo == "encerrada") {
      {
        std::lock_guard lock(mutex_);
        // The end of an earlier session must not close the waiters of a newer one, so the ids are
        // compared first.
        if (browse_ && browse_->session_id() == session_id) ended = std::exchange(browse_, nullptr);
      }
      // Clearing the staged files is posted to the pool to keep the disk work off the caller's
      // thread.
      if (staging)
        boost::asio::post(pool_, [s = staging, session_id] { s->clear_session(session_id); });
    }
    context_.open_file_session(tipo, session_id, papel);
  }
  // Called with mutex_ free and after the engine has handled the event.
  if (ended) ended->close();
}

void AppFiles::start_controller_clipboard(const std::string& session_id,
                                          std::shared_ptr<host::ClipboardWorkerSlot> slot) {
  if (!clipboard_display) return;
  // Asks the context again instead of assuming that the open succeeded: with no session, or one
  // with another id, no worker is started.
  auto session = context_.current_file_session();
  if (!session || session->session_id() != session_id) return;
  // The thread holds the session weakly: texts it sends after the session closed are dropped.
  std::weak_ptr<ondix::arquivos::FileSession> weak = session;
  auto send = [weak](protocol::ControlMessage m) {
    auto s = weak.lock();
    if (!s || s->closed()) return false;
    s->queue_ui_control(m);
    return true;
  };
  slot->fill(host::start_x11_clipboard(clipboard::ClipboardRole::Controlador,
                                       context_.main_window_focused, std::move(send), context_.ui,
                                       session_id, *clipboard_display));
}

bool AppFiles::route_file_control(const sessao::SessionId& id, protocol::ControlMessage message) {
  const bool routed = context_.route_file_control(id.to_string(), std::move(message));
  if (!routed) arquivos_app_log().debug("control de arquivos sem sessão de arquivos");
  return routed;
}

std::optional<AppFiles::Current> AppFiles::current() const {
  auto session = context_.current_file_session();
  if (!session || session->closed()) return std::nullopt;
  std::shared_ptr<BrowseWaiters> browse;
  {
    std::lock_guard lock(mutex_);
    browse = browse_;
  }
  // The session and the waiters are replaced at separate moments, so a call in between can see one
  // old and one new. Differing ids count as no session, which keeps a command from pairing the
  // two.
  if (!browse || browse->session_id() != session->session_id()) return std::nullopt;
  return Current{std::move(session), std::move(browse)};
}

}  // namespace ondix::app
