// The transfer engine: the per-session bookkeeping of every file transfer, shared by both
// roles. It owns the session's receiver and one sender per upload, the table of transfers with
// their user-visible state, the queues of transfers waiting for a slot, and the transfer
// events. It turns the peer's file messages and "file" channel blocks into work and returns the
// control messages and blocks to send; it never touches the network.
//
// Role: with a partner name the engine serves the controlled computer (it announces file
// activity and admits the controller's uploads); without one it serves the controller (it only
// admits offers that answer its own "file.get").
//
// Threading: every call runs on the engine's executor (a strand or a one-thread context), and
// the owner's calls never overlap (each is awaited before the next). The two long disk jobs of
// a receive (preparing/resuming its partial file and the final flush and move) run on the
// blocking pool without holding the owner: their replies ("file.accept"/"file.reject" and
// "file.result") are sent later through the `EngineOutlet`, on the executor, between owner
// calls. Destroying the engine abandons such jobs (their files stay on disk).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/arquivos/file_log.h"
#include "core/arquivos/files_error.h"
#include "core/arquivos/platform.h"
#include "core/arquivos/receiver.h"
#include "core/arquivos/records.h"
#include "core/arquivos/sender.h"
#include "core/base/runtime.h"
#include "core/protocol/control_message.h"

namespace ondix::arquivos {

// Where the engine's events go (the application's UI shell). Called on the engine's executor;
// must not block.
class FileUi {
 public:
  virtual ~FileUi() = default;
  virtual void emit_to_main(std::string_view event, std::string payload_json) = 0;
  virtual void notify_session_ui(std::string_view event, std::string payload_json) = 0;
};

// Where replies decided after a blocking job go; the owner sends them on "control".
class EngineOutlet {
 public:
  virtual ~EngineOutlet() = default;
  virtual void send_control(protocol::ControlMessage m) = 0;
};

// Transfer ids come from one process-wide counter (fetch-and-add), so that the records of ended
// sessions never collide; 0 is never handed out.
std::uint32_t next_transfer_id();

inline constexpr std::size_t kMaxActiveSends = 4;
inline constexpr std::size_t kMaxRequested = 4;
inline constexpr std::chrono::seconds kIdleReceiveLimit{120};
// An offer or a download request the peer leaves unanswered this long is failed at the next
// tick ("connection_lost") and a "file.cancel" tells the peer. Long enough for the peer to hash
// or re-hash a 64 GiB file on a slow disk.
inline constexpr std::chrono::seconds kUnansweredLimit{1800};
inline constexpr std::chrono::milliseconds kProgressInterval{250};
// Finished transfers kept per session (the oldest go first): a peer that offers and cancels
// again and again cannot grow the records without bound. The records of a session go when its
// engine ends.
inline constexpr std::size_t kMaxFinishedRecords = 200;

struct OutgoingItem {
  enum class Kind : std::uint8_t { Nothing, Block, Control };
  Kind kind = Kind::Nothing;
  std::vector<std::uint8_t> block;
  std::optional<protocol::ControlMessage> control;
};

struct EngineParams {
  std::string session_id;                   // hyphenated UUID
  std::optional<std::string> partner_name;  // present on the controlled computer
  std::shared_ptr<FileUi> ui;               // may be null (no events)
  TransferRegistryHandle registry;
  FileLogHandle file_log;
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* pool = nullptr;
  EngineOutlet* outlet = nullptr;  // must outlive the engine
  Clock* clock = nullptr;          // default: the system clock
};

class TransferEngine {
 public:
  TransferEngine(EngineParams params, FileReceiver receiver);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  void create_transfer(std::uint32_t id, std::string name, DirecaoTransferencia direcao,
                       std::uint64_t size, std::optional<std::string> pasta);
  void create_download(std::uint32_t id, std::string name, std::string local_folder,
                       std::optional<std::uint64_t> expected_size);
  // An upload whose file is open and hashed: the offer to send now, or none (queued / dropped).
  std::optional<protocol::ControlMessage> register_offer(std::uint32_t id,
                                                         std::unique_ptr<FileSender> sender,
                                                         protocol::FileOffer offer,
                                                         std::optional<AcaoAtividade> activity);
  std::optional<protocol::ControlMessage> register_download_request(protocol::ControlMessage get);
  std::optional<protocol::ControlMessage> next_to_start();

  // The peer's "file.offer/accept/reject/done/result/cancel"; the replies to send now.
  rt::Task<std::vector<protocol::ControlMessage>> handle_message(protocol::ControlMessage m,
                                                                 PathPolicy policy);
  // One received "file" message; a reply to send, if any.
  rt::Task<std::optional<protocol::ControlMessage>> accept_blocks(
      std::span<const std::uint8_t> message);
  // The next item to send; call until Nothing (or until the channel's buffer says stop).
  rt::Task<OutgoingItem> produce_blocks();

  // The 30-second tick: idle receives, unanswered offers and requests; "file.cancel"s to send.
  std::vector<protocol::ControlMessage> expire_idle();
  void connection_lost();
  // The local cancel command: the "file.cancel" to send, only when the peer knows the id.
  std::optional<protocol::ControlMessage> cancel_local(std::uint32_t id);

  void set_state(std::uint32_t id, EstadoTransferencia e);
  void fail_transfer(std::uint32_t id, std::string_view reason);

  std::optional<std::string> finished_path(std::uint32_t id) const;
  std::vector<TransferRecord> list() const;
  // Sends active or waiting for a slot (each holds its file open).
  std::size_t sends_held() const { return active_sends_.size() + send_queue_.size(); }
  std::optional<TransferRecord> record_of(std::uint32_t id) const;
  // Reads and clears the "queued work may start" mark.
  bool take_dispatch_pending();
  bool dispatch_pending() const { return dispatch_pending_; }
  bool peer_busy() const { return peer_busy_; }
  bool has_outgoing_work() const;
  bool jobs_in_flight() const { return receiver_.jobs_in_flight(); }
  FileReceiver& receiver() { return receiver_; }
  // The object that owns this engine, when it is shared: a disk job that ends holds it while it
  // applies its result, so the engine cannot be destroyed under it from another thread.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  const std::string& session_id() const { return p_.session_id; }

 private:
  struct Transfer {
    std::optional<std::uint64_t> expected_size;
    std::string nome;
    std::optional<std::string> motivo, pasta;
    std::uint64_t tamanho = 0, transferido = 0, criada_em = 0;
    std::uint32_t id = 0;
    DirecaoTransferencia direcao = DirecaoTransferencia::Envio;
    std::optional<Origem> cancelada_por;
    EstadoTransferencia estado = EstadoTransferencia::Aguardando;
    std::optional<std::string> destination_folder, receive_folder, final_path;
    std::optional<std::chrono::steady_clock::time_point> last_emitted;
    std::optional<AcaoAtividade> activity;
    // A cancel whose outcome the receiver's finishing job decides: who asked, and (on the
    // sending side, waiting for the receiver's answer) since when.
    std::optional<Origem> cancel_asked;
    std::optional<std::chrono::steady_clock::time_point> cancel_asked_at;
  };
  struct QueuedSend {
    std::uint32_t id = 0;
    std::unique_ptr<FileSender> sender;
    protocol::FileOffer offer;
  };
  template <class M>
  struct Asked {
    M message;
    std::chrono::steady_clock::time_point since;
  };

  bool is_host() const { return p_.partner_name.has_value(); }
  Transfer* find(std::uint32_t id);
  const Transfer* find(std::uint32_t id) const;
  TransferRecord to_record(const Transfer& t) const;
  void emit_transfer(std::uint32_t id, bool force);
  void forget_transfer(std::uint32_t id);
  void emit_activity(std::uint32_t id, std::optional<AcaoAtividade> action, bool end);
  bool requeue_busy(std::uint32_t id);
  void apply_receive_result(const protocol::ControlMessage& reply);
  void apply_offer_reply(const protocol::ControlMessage& reply);
  std::vector<protocol::ControlMessage> admit_offer(const protocol::FileOffer& offer,
                                                    const PathPolicy& policy);
  std::optional<protocol::ControlMessage> start_finish(FileReceiver::FinishStart start);
  rt::Task<void> prepare_task(std::shared_ptr<std::atomic<bool>> alive, std::weak_ptr<void> owner,
                              bool owned, std::uint32_t id, PrepareJob job);
  rt::Task<void> finish_task(std::shared_ptr<std::atomic<bool>> alive, std::weak_ptr<void> owner,
                             bool owned, std::uint32_t id, FinishJob job);
  void on_prepared(std::uint32_t id, PrepareOutcome outcome);
  void on_finished(std::uint32_t id, FinishOutcome outcome);
  void send_later(protocol::ControlMessage m);
  void add_progress(Transfer& t, std::uint64_t n);

  EngineParams p_;
  FileReceiver receiver_;
  std::deque<QueuedSend> send_queue_;
  std::deque<protocol::ControlMessage> download_queue_;
  std::optional<std::uint32_t> round_robin_cursor_;
  std::unordered_map<std::uint32_t, Transfer> transfers_;
  std::deque<std::uint32_t> finished_;  // ids in the order they reached a final state
  std::map<std::uint32_t, Asked<protocol::FileOffer>> offered_;
  std::map<std::uint32_t, Asked<protocol::ControlMessage>> requested_;
  std::map<std::uint32_t, std::unique_ptr<FileSender>> active_sends_;
  bool dispatch_pending_ = false;
  bool peer_busy_ = false;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::weak_ptr<void> owner_;
};

}  // namespace ondix::arquivos
