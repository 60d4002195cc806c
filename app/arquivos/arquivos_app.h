// The file side of the application: the files context (file log, transfer registry, clipboard
// flags, the controller's file session and the host slot) plus what the file commands need
// around it: the waiting remote-browsing requests of the current controller session, the
// process-wide transfer id counter, and the adapter from the engine's events to the UI shell.
//
// Built once by setup, handed to the session core as its `FileSessions` (session events open and
// close the file sessions; the controller's file messages are routed here) and registered as a
// managed state for the file commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/arquivos/deposito.h"
#include "app/host/host_files.h"
#include "app/sessao/services.h"
#include "app/sessao/ui_shell.h"
#include "core/arquivos/file_session.h"
#include "core/base/channels.h"

namespace ondix::app {

// Takes the next transfer id: one counter for the whole process (ids of ended sessions never
// collide with new ones in the registry), wrapping, never 0.
std::uint32_t next_transfer_id();

// The engine's events ("ox:transferencia", "ox:atividade-arquivos", "ox:prancheta", ...) through
// the application's UI shell.
class FileUiAdapter final : public ondix::arquivos::FileUi {
 public:
  explicit FileUiAdapter(std::shared_ptr<sessao::UiShell> ui) : ui_(std::move(ui)) {}
  void emit_to_main(std::string_view event, std::string payload_json) override;
  void notify_session_ui(std::string_view event, std::string payload_json) override;

 private:
  std::shared_ptr<sessao::UiShell> ui_;
};

using FsReply = rt::OneShotReceiver<protocol::ControlMessage>;

// The remote-browsing requests of one controller file session that wait for the partner's
// answer. Slots are one-shot: a slot dropped unfilled tells its command that the session ended
// (or, for the roots, that another waiter timed out).
class BrowseWaiters {
 public:
  explicit BrowseWaiters(std::string session_id) : session_id_(std::move(session_id)) {}
  const std::string& session_id() const { return session_id_; }

  // "fs.list" request ids: 1, 2, ... wrapping, never 0.
  std::uint32_t take_request_id();
  bool peer_answered() const { return peer_answered_.load(); }

  // A listing slot under `request_id` (a slot still there under that id is dropped). None once
  // closed.
  std::optional<FsReply> add_listing(boost::asio::any_io_executor ex, std::uint32_t request_id);
  void remove_listing(std::uint32_t request_id);
  // A roots slot; `first` tells whether no other roots request was waiting. None once closed.
  std::optional<FsReply> add_roots(boost::asio::any_io_executor ex, bool& first);
  // Drops every roots slot (their waiters end).
  void drop_roots();

  // The partner's "fs.roots.result" / "fs.list.result" / "fs.error".
  void deliver(const protocol::ControlMessage& answer);
  // The session ended: every waiting command ends, later ones find nothing.
  void close();

 private:
  std::string session_id_;
  std::atomic<std::uint32_t> next_request_{1};
  std::atomic<bool> peer_answered_{false};
  std::mutex mutex_;
  bool closed_ = false;
  std::map<std::uint32_t, rt::OneShotSender<protocol::ControlMessage>> listings_;
  std::vector<rt::OneShotSender<protocol::ControlMessage>> roots_;
};

struct BrowseTimeouts {
  std::chrono::milliseconds first{40000};     // until the partner has answered once
  std::chrono::milliseconds answered{15000};  // afterwards
};

class AppFiles final : public sessao::FileSessions {
 public:
  AppFiles(std::shared_ptr<sessao::UiShell> ui, boost::asio::any_io_executor executor,
           boost::asio::thread_pool& pool);

  ondix::arquivos::FilesContext& context() { return context_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  boost::asio::thread_pool& pool() { return pool_; }
  BrowseTimeouts timeouts;
  // The X display whose clipboard the sessions share (empty text: $DISPLAY); none: no clipboard
  // sharing (tests without a display).
  std::optional<std::string> clipboard_display;
  // Where dropped files are staged; none: drops are refused. A session's files go when it ends.
  std::shared_ptr<DropStaging> staging;

  // sessao::FileSessions
  void open_file_session(const nlohmann::json& session_event) override;
  bool route_file_control(const sessao::SessionId& id, protocol::ControlMessage message) override;

  // The same, by parts (tests and the host session).
  void open_file_session(std::string_view tipo, const std::string& session_id,
                         std::string_view papel);

  // The current controller file session that is not closed, with its browsing waiters.
  struct Current {
    std::shared_ptr<ondix::arquivos::FileSession> session;
    std::shared_ptr<BrowseWaiters> browse;
  };
  std::optional<Current> current() const;

 private:
  void start_controller_clipboard(const std::string& session_id,
                                  std::shared_ptr<host::ClipboardWorkerSlot> slot);

  std::shared_ptr<sessao::UiShell> ui_;
  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool& pool_;
  ondix::arquivos::FilesContext context_;
  mutable std::mutex mutex_;
  std::shared_ptr<BrowseWaiters> browse_;
};

}  // namespace ondix::app
