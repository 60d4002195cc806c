// The controlled computer's file service, attached to one host session: its start after
// authentication, its "control"/"file" channels over the session's `HostSession`, and its
// release at the end of the session.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/sessao/vocab.h"
#include "capture/wayland/remote_desktop.h"
#include "core/arquivos/file_session.h"
#include "core/arquivos/host_file_service.h"
#include "core/host/host_session.h"
#include "input/clipboard/clipboard_sync.h"

namespace ondix::app::host {

// The service's two channels on a host session. Both channels are reached through the session's
// own thread-safe calls; nothing here runs on the WebRTC stack's threads.
std::shared_ptr<ondix::arquivos::HostFileChannels> host_file_channels(
    std::shared_ptr<ondix::host::HostSession> session);

struct HostFileOpen {
  sessao::SessionId session_id;
  sessao::DeviceId partner_id;
  std::string partner_name;
  std::shared_ptr<ondix::host::HostSession> session;
  // The compositor session in a Wayland session (its selection is the clipboard); else none.
  capture::SharedRemoteDesktop desktop;
};

// Where the host session attaches its file service: the application's files state.
class HostFileAttach {
 public:
  virtual ~HostFileAttach() = default;
  // Starts the session's file service and returns the sending end the session feeds; a second
  // end stays registered with the session's id, so the service ends only once both are gone.
  virtual ondix::arquivos::HostFileInbox open_host_file_session(HostFileOpen open) = 0;
  // Drops the registered end when it is still this session's (a newer session may have
  // replaced it).
  virtual void release_host_file_session(const sessao::SessionId& id) = 0;
};

// The clipboard-sharing thread of one file session, which can only start once the session
// exists (its outlet is the session); until then, and after `stop`, received texts are dropped.
// A thread that comes in after `stop` is ended at once.
class ClipboardWorkerSlot {
 public:
  void text(std::string t);
  // Ends the thread and waits for it: run it on the blocking pool.
  void stop();
  void fill(std::unique_ptr<clipboard::ClipboardSync> sync);

 private:
  std::mutex mutex_;
  std::unique_ptr<clipboard::ClipboardSync> sync_;
  bool stopped_ = false;
};

// Starts the clipboard thread of a file session on the X11 clipboard of `display` (empty:
// $DISPLAY). `send` hands a "clipboard.text" to the session without waiting (false when the
// session or its queue is gone or full); a text too large to share is reported to the UI as
// "ox:prancheta-grande". Nothing when no clipboard can be opened (logged).
std::unique_ptr<clipboard::ClipboardSync> start_x11_clipboard(
    clipboard::ClipboardRole role, std::shared_ptr<const std::atomic<bool>> flag,
    std::function<bool(protocol::ControlMessage)> send, std::shared_ptr<ondix::arquivos::FileUi> ui,
    std::string session_id, std::string display = {});
// The same on a system clipboard already opened (`system`: what its factory returned).
std::unique_ptr<clipboard::ClipboardSync> start_system_clipboard(
    ondix::Result<std::unique_ptr<clipboard::SystemClipboard>, std::string> system,
    clipboard::ClipboardRole role, std::shared_ptr<const std::atomic<bool>> flag,
    std::function<bool(protocol::ControlMessage)> send, std::shared_ptr<ondix::arquivos::FileUi> ui,
    std::string session_id);

// How a host file service gets its clipboard thread: the session's id, its permission flag, the
// service's weak outlet and the session's compositor session (none under X11); nothing for no
// clipboard.
using HostClipboardStart = std::function<std::unique_ptr<clipboard::ClipboardSync>(
    const std::string& session_id, std::shared_ptr<const std::atomic<bool>> allowed,
    std::function<bool(protocol::ControlMessage)> outlet, capture::SharedRemoteDesktop desktop)>;

// The files state as the host session's attachment point. The service runs on a strand of
// `executor`; its disk work on `pool`.
class FilesContextAttach final : public HostFileAttach {
 public:
  FilesContextAttach(std::shared_ptr<ondix::arquivos::FilesContext> files,
                     boost::asio::any_io_executor executor, boost::asio::thread_pool& pool,
                     HostClipboardStart clipboard = {})
      : files_(std::move(files)),
        executor_(std::move(executor)),
        pool_(pool),
        clipboard_(std::move(clipboard)) {}

  ondix::arquivos::HostFileInbox open_host_file_session(HostFileOpen open) override;
  void release_host_file_session(const sessao::SessionId& id) override;

  // Tests: the receive folder handed to every new service (default: the user's download folder).
  std::optional<std::string> receive_folder;
  // Tests: the clipboard start (the program passes the X11 one at construction).
  void set_clipboard(HostClipboardStart start) { clipboard_ = std::move(start); }

 private:
  std::shared_ptr<ondix::arquivos::FilesContext> files_;
  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool& pool_;
  HostClipboardStart clipboard_;
};

}  // namespace ondix::app::host
