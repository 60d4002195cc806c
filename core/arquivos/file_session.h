// The files part of the application state and the controller's per-session file context.
//
// `FilesContext` lives for the whole process: the file log, the transfer registry, the
// clipboard flags and the two slots (the controller's `FileSession`, the controlled computer's
// host file service inbox). A `FileSession` exists from the session's "iniciada" (role
// controller) to its "encerrada": its engine runs on the session's strand, every operation on it
// goes through `with_engine` (one at a time), a control-message task drains its inbox of 1024
// and a 30-second tick expires idle receives. The controller has no data channel of its own:
// control messages leave as "ox:control-enviar" events, and "ox:arquivo-pronto" asks the web UI
// to pull blocks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/arquivos/async_semaphore.h"
#include "core/arquivos/engine.h"
#include "core/arquivos/host_file_service.h"
#include "core/base/channels.h"

namespace ondix::arquivos {

class FileSession;

// Where "fs." answers and clipboard texts go on the controller (the listing commands and the
// clipboard thread); either may be empty.
struct ControllerHooks {
  std::function<void(protocol::ControlMessage)> on_fs_answer;
  std::function<void(std::string)> on_clipboard_text;
  std::function<void()> stop_clipboard;  // run on the blocking pool when the session closes
};

class FilesContext {
 public:
  FilesContext(std::shared_ptr<FileUi> ui, boost::asio::any_io_executor executor,
               boost::asio::thread_pool& pool);

  std::shared_ptr<FileUi> ui;
  FileLogHandle file_log = std::make_shared<FileLog>();
  TransferRegistryHandle registry = std::make_shared<TransferRegistry>();
  std::shared_ptr<std::atomic<bool>> clipboard_permission =
      std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> main_window_focused =
      std::make_shared<std::atomic<bool>>(false);

  // A session event: "iniciada" with role "controller" starts a controller file session (an
  // older one is closed), "encerrada" closes the session's controller file session and releases
  // its host slot.
  void open_file_session(std::string_view tipo, const std::string& session_id,
                         std::string_view papel, ControllerHooks hooks = {});
  std::shared_ptr<FileSession> current_file_session() const;
  // Offers a received "file."/"fs."/"clipboard.text" message to the controller file session of
  // that id without waiting; false when there is none.
  bool route_file_control(const std::string& session_id, protocol::ControlMessage m);

  // The host slot: the controlled computer's file service of the current session.
  void set_host_slot(const std::string& session_id, HostFileInbox inbox);
  // Drops the slot's inbox end when it is that session's; a newer session's stays.
  void release_host_slot(const std::string& session_id);
  bool set_clipboard_permission(const std::string& session_id, bool allowed);
  void emit_clipboard_state(const std::string& session_id);

  std::vector<TransferRecord> list_transfers() const { return registry->list(); }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool& pool_;
  mutable std::mutex controller_mutex_;
  std::shared_ptr<FileSession> controller_slot_;
  mutable std::mutex host_mutex_;
  std::optional<std::pair<std::string, HostFileInbox>> host_slot_;
};

class FileSession : public EngineOutlet, public std::enable_shared_from_this<FileSession> {
 public:
  static std::shared_ptr<FileSession> start(FilesContext& ctx, const std::string& session_id,
                                            ControllerHooks hooks,
                                            boost::asio::any_io_executor executor,
                                            boost::asio::thread_pool& pool);
  ~FileSession() override;

  const std::string& session_id() const { return session_id_; }
  bool closed() const { return closed_.load(); }

  // Runs `op(engine)` on the session's strand, after every earlier operation has ended. Returns
  // what `op` returns. `op` must return an awaitable.
  template <class Op>
  auto with_engine(Op op) -> decltype(op(std::declval<TransferEngine&>())) {
    auto self = shared_from_this();
    auto task = [](std::shared_ptr<FileSession> s,
                   Op o) -> decltype(o(std::declval<TransferEngine&>())) {
      co_await s->turn_.acquire();
      struct Release {
        AsyncSemaphore& sem;
        ~Release() { sem.release(); }
      } release{s->turn_};
      co_return co_await o(*s->engine_);
    };
    auto started = task(self, std::move(op));
    return boost::asio::co_spawn(strand_, std::move(started), boost::asio::use_awaitable);
  }

  // Sends a control message through the web UI ("ox:control-enviar"); nothing once closed.
  void queue_ui_control(const protocol::ControlMessage& m);
  // Asks the web UI to pull ("ox:arquivo-pronto").
  void emit_file_ready();
  // Sends the messages and emits "ox:arquivo-pronto" when the engine marked queued work.
  void after_engine(TransferEngine& engine, const std::vector<protocol::ControlMessage>& out);

  void remember_listed_sizes(const std::string& dir, const std::vector<protocol::FsEntry>& entries);
  std::optional<std::uint64_t> listed_size(const std::string& path) const;

  // Marks the session closed, loses the engine's connection, empties the listed sizes and
  // stops the clipboard thread.
  rt::Task<void> close();

  // EngineOutlet: replies decided after a disk job (on the session's strand). A receive that
  // ends there may free the way for queued requests: the page is then asked to pull at once.
  void send_control(protocol::ControlMessage m) override;

 private:
  friend class FilesContext;
  FileSession(FilesContext& ctx, std::string session_id, ControllerHooks hooks,
              boost::asio::any_io_executor executor, boost::asio::thread_pool& pool);
  rt::Task<void> control_loop();
  static rt::Task<void> tick_loop(std::weak_ptr<FileSession> weak,
                                  boost::asio::strand<boost::asio::any_io_executor> strand);

  std::shared_ptr<FileUi> ui_;
  std::string session_id_;
  ControllerHooks hooks_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::thread_pool& pool_;
  std::unique_ptr<TransferEngine> engine_;
  AsyncSemaphore turn_{1};
  std::shared_ptr<rt::Queue<protocol::ControlMessage>> inbox_;
  mutable std::mutex sizes_mutex_;
  std::map<std::string, std::uint64_t> listed_sizes_;
  std::atomic<bool> closed_{false};
};

inline constexpr std::size_t kControllerInboxCapacity = 1024;
inline constexpr std::size_t kListedSizesBound = 20000;

}  // namespace ondix::arquivos
