// The controlled computer's file service: one task per authenticated session that answers the
// controller's browsing and download requests, receives its uploads, pumps outgoing file data
// onto the "file" channel with flow control, hands clipboard texts on, and sends every reply on
// the "control" channel.
//
// The service owns its engine outright and serves everything from one loop on its executor, in
// this order of precedence: an inbox item (or a prepared download), the 30-second tick, the
// pump (at most 32 items per run), and, while paused by flow control, a re-check of the "file"
// channel's buffered amount every 20 ms. While paused it keeps serving its inbox, so a low-mark
// report resumes the pump at once instead of at the next re-check. Once the page reports what it
// has taken from "file", the pump also holds at the send window (file_window.h) until the next
// report; the service reports the uploads' blocks it takes in the same way. It ends when every
// `HostFileInbox` handle is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/arquivos/engine.h"
#include "core/arquivos/file_get.h"
#include "core/arquivos/known_folders.h"
#include "core/base/channels.h"
#include "core/base/runtime.h"

namespace ondix::arquivos {

// The host session's two data channels, as the service needs them. Called on the service's
// executor.
class HostFileChannels {
 public:
  virtual ~HostFileChannels() = default;
  // One message on "control" (as JSON text); the error text when it could not be encoded or
  // sent.
  virtual rt::Task<std::optional<std::string>> send_control(const protocol::ControlMessage& m) = 0;
  // One binary message on "file"; the error text when it could not be sent.
  virtual rt::Task<std::optional<std::string>> send_file(std::vector<std::uint8_t> block) = 0;
  // The "file" channel's buffered amount, or the error text.
  virtual rt::Task<std::variant<std::uint64_t, std::string>> file_buffered_amount() = 0;
};

struct HostFileInput {
  struct Received {
    protocol::ControlMessage message;
  };
  struct FileData {
    std::vector<std::uint8_t> bytes;
  };
  struct BufferedLow {};
  struct Outgoing {
    protocol::ControlMessage message;
  };
  std::variant<Received, FileData, BufferedLow, Outgoing> item;
};

struct HostFileParams {
  std::string partner_name;
  std::optional<std::string> receive_folder;
  std::shared_ptr<FileUi> ui;
  TransferRegistryHandle registry;
  FileLogHandle file_log;
  std::shared_ptr<std::atomic<bool>> clipboard_allowed;
  std::string session_id;
  std::uint64_t partner_id = 0;
  // The clipboard thread's entry for a received text, and its release (run on the blocking
  // pool when the service ends); either may be empty.
  std::function<void(std::string)> on_clipboard_text;
  std::function<void()> stop_clipboard;
  KnownFolders known_folders;  // default: known_folders_from_env() at start
  // The only folders the peer may browse and download from; empty: every local path.
  std::vector<std::string> roots;
  Clock* clock = nullptr;
  Disk* disk = nullptr;
  // How often the buffered amount is read again while the pump is paused.
  std::chrono::milliseconds paused_recheck{20};
};

namespace detail {
struct HostInboxState;
}

// A sending end of the service's inbox (capacity 1024). Copies share one end; the service ends
// when the last copy is gone.
class HostFileInbox {
 public:
  // Waits while the inbox is full (the host session's "Received" and "FileData").
  rt::Task<bool> send(HostFileInput input) const;
  // Never waits; false when the inbox is full or gone ("BufferedLow", the clipboard's
  // "Outgoing").
  bool try_send(HostFileInput input) const;
  // A sender of `Outgoing` messages that does not keep the service alive; it answers false once
  // the service has ended or when the inbox is full (the clipboard thread's outlet).
  std::function<bool(protocol::ControlMessage)> weak_outgoing() const;

 private:
  friend struct HostFileService;
  std::shared_ptr<struct HostInboxToken> token_;
};

struct HostFileService {
  // Starts the service task on `executor` (a strand) and returns the inbox's sending end.
  static HostFileInbox start(HostFileParams params, std::shared_ptr<HostFileChannels> channels,
                             boost::asio::any_io_executor executor, boost::asio::thread_pool& pool);
};

// Flow-control thresholds of the "file" channel.
inline constexpr std::uint64_t kPauseAbove = 1048576;
inline constexpr std::uint64_t kResumeAtOrBelow = 262143;
inline constexpr std::size_t kMaxPendingGets = 4;
// Downloads being prepared, offered, sent or waiting for a slot: each holds its open file, so a
// peer asking again and again is refused ("too_many_transfers") past this many.
inline constexpr std::size_t kMaxHeldSends = 64;

}  // namespace ondix::arquivos
