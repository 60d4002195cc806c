/*
 * Runs one coroutine loop per session that takes the peer's messages, prepared downloads and timer
 * marks from a single bounded queue and, when that queue is empty, pushes outgoing file blocks.
 * Replies of the transfer engine come back as return values, sent on the spot, or through
 * send_control, which parks them until the loop flushes. Downloads are prepared in detached
 * coroutines that report back through the same queue. The loop's state has no lock, so it must be
 * touched on one executor. Dropping the last inbox handle sets a flag and queues an end marker,
 * after which the loop shuts the engine down.
 */
#include "core/arquivos/host_file_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <filesystem>
#include <set>

#include "core/arquivos/file_block.h"
#include "core/arquivos/file_window.h"
#include "core/arquivos/listing.h"
#include "core/arquivos/names.h"
#include "core/base/log.h"

namespace ondix::arquivos {
namespace {
auto& hlog() { return ondix::log::get("ondix_viewer::app::arquivos::host"); }

// Marks without data: Tick asks for the check of idle transfers, Wake says a parked reply waits,
// Recheck says a paused pump is due for another look, End closes the loop.
struct Tick {};
struct Wake {};
struct Recheck {};
struct End {};
using Event = std::variant<HostFileInput, PreparedOffer, Tick, Wake, Recheck, End>;
using EventQueue = rt::Queue<Event>;
constexpr std::size_t kInboxCapacity = 1024;
constexpr int kPumpSteps = 32;
}  // namespace

// Shared by the copies of an inbox handle; its destructor is what ends the service. The service
// holds the queue and the flag but must not hold a token, or it would keep itself alive.
struct HostInboxToken {
  std::shared_ptr<EventQueue> queue;
  std::shared_ptr<std::atomic<bool>> ended;
  ~HostInboxToken() {
    // The flag tells the service at once to drop the browsing and download requests still
    // queued; the end marker queues behind what is still waiting (when the inbox is full the
    // service sees the flag once it has drained it).
    ended->store(true);
    queue->try_send(rt::error_code{}, Event(End{}));
  }
};

// False means an empty handle or a queue the service has closed; redirect_error turns that failure
// into a code, so it is not thrown at the caller.
rt::Task<bool> HostFileInbox::send(HostFileInput input) const {
  if (!token_) co_return false;
  rt::error_code ec;
  Event ev(std::move(input));
  auto op = token_->queue->async_send(rt::error_code{}, std::move(ev),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(op);
  co_return !ec;
}

bool HostFileInbox::try_send(HostFileInput input) const {
  return token_ && token_->queue->try_send(rt::error_code{}, Event(std::move(input)));
}

// An empty handle gives a function that answers false. Messages sent this way pass through the
// loop like the rest, so they do not overlap with its own sends on the control channel.
std::function<bool(protocol::ControlMessage)> HostFileInbox::weak_outgoing() const {
  std::weak_ptr<EventQueue> weak;
  if (token_) weak = token_->queue;
  return [weak](protocol::ControlMessage m) {
    auto q = weak.lock();
    return q && q->try_send(rt::error_code{},
                            Event(HostFileInput{HostFileInput::Outgoing{std::move(m)}}));
  };
}

namespace {

class Service : public EngineOutlet, public std::enable_shared_from_this<Service> {
 public:
  Service(HostFileParams p, std::shared_ptr<HostFileChannels> ch, boost::asio::any_io_executor ex,
          boost::asio::thread_pool& pool, std::shared_ptr<EventQueue> q,
          std::shared_ptr<std::atomic<bool>> ended)
      : p_(std::move(p)),
        ch_(std::move(ch)),
        ex_(ex),
        pool_(pool),
        q_(std::move(q)),
        ended_(std::move(ended)),
        tick_(ex),
        recheck_(ex) {}

  // Picks the receive folder in order: the configured one, the default from the known folders, the
  // system's temporary folder. The engine gets a plain pointer to this service as its outlet, so
  // it must not outlive it.
  void build_engine() {
    std::string folder;
    if (p_.receive_folder)
      folder = *p_.receive_folder;
    else if (auto d = default_receive_folder(p_.known_folders))
      folder = *d;
    else
      folder = std::filesystem::temp_directory_path().string();
    policy_.roots = p_.roots;
    policy_.refused = program_folders(p_.known_folders);
    FileReceiver rx({folder, kMaxFileSize, protected_destination_folders(p_.known_folders),
                     p_.file_log, p_.clock, p_.disk});
    engine_ = std::make_unique<TransferEngine>(
        EngineParams{p_.session_id, p_.partner_name, p_.ui, p_.registry, p_.file_log, ex_, &pool_,
                     this, p_.clock},
        std::move(rx));
  }

  // Separate from the constructor because shared_from_this() throws until a shared_ptr owns the
  // object.
  void own_engine() { engine_->set_owner(shared_from_this()); }

  // Parks the reply and wakes a loop that may be asleep in receive. If the inbox is full the mark
  // is lost but the reply is not: the loop then has events to take and flushes before each of
  // them. The deque has no lock, so this must run on the service's executor.
  void send_control(protocol::ControlMessage m) override {
    deferred_.push_back(std::move(m));
    q_->try_send(rt::error_code{}, Event(Wake{}));
  }

  rt::Task<void> run() {
    auto self = shared_from_this();
    hlog().info(
        "arquivos da sessão (host) prontos; sessão autenticada libera navegação e envio "
        "session_id={} parceiro={}",
        p_.session_id, p_.partner_id);
    boost::asio::co_spawn(ex_, tick_loop(self), boost::asio::detached);
    for (;;) {
      co_await flush_deferred();
      std::optional<Event> ev;
      q_->try_receive([&](rt::error_code ec, Event e) {
        if (!ec) ev = std::move(e);
      });
      if (!ev) {
        // Covers an end marker that found the inbox full: the flag is looked at once the queue has
        // been drained.
        if (ended_->load()) break;
        const bool work = engine_->has_outgoing_work();
        // All four conditions are needed: without the idle check the loop would spin on an engine
        // that has work but nothing ready, and without the window check it would spin on a pump
        // that returns at once.
        if (work && !paused_ && !idle_ && !window_.full()) {
          co_await pump();
          continue;
        }
        // The armed flag keeps a single re-check going; setting the same timer again would cancel
        // the wait already running.
        if (work && paused_ && !recheck_armed_) {
          // The re-check arrives as an event: a low-mark report or a request meanwhile is
          // served at once.
          recheck_armed_ = true;
          boost::asio::co_spawn(ex_, recheck_after(self), boost::asio::detached);
        }
        ev = co_await rt::receive(*q_);
        if (!ev) break;
      }
      if (std::holds_alternative<End>(*ev)) break;
      co_await handle(std::move(*ev));
    }
    co_await finish();
  }

 private:
  // The unused parameter keeps the service, and with it the timer, alive until this coroutine
  // returns.
  rt::Task<void> tick_loop(std::shared_ptr<Service> /*keep_alive*/) {
    for (;;) {
      tick_.expires_after(std::chrono::seconds(30));
      auto [ec] = co_await tick_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // Both checks are needed: a timer that had already expired when finish() cancelled it
      // reports no error. A tick that finds the inbox full is skipped, and the next comes 30
      // seconds later.
      if (ec || stopped_) co_return;
      q_->try_send(rt::error_code{}, Event(Tick{}));
    }
  }

  rt::Task<void> recheck_after(std::shared_ptr<Service> /*keep_alive*/) {
    recheck_.expires_after(p_.paused_recheck);
    auto [ec] = co_await recheck_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Cleared on a cancelled wait too, and before the event is queued, so the loop can arm another
    // re-check if the pump is still paused.
    recheck_armed_ = false;
    if (!ec && !stopped_) q_->try_send(rt::error_code{}, Event(Recheck{}));
  }

  rt::Task<void> flush_deferred() {
    while (!deferred_.empty()) {
      auto m = std::move(deferred_.front());
      // Taken out before the wait, since send_control may append to the deque while the message is
      // on its way; what it appends is sent by this same loop.
      deferred_.pop_front();
      co_await send_one(m);
    }
  }

  // A failed send is logged and the message dropped; the session goes on. The message is taken by
  // reference, so the caller has to keep it in its own frame until the wait is over.
  rt::Task<void> send_one(const protocol::ControlMessage& m) {
    auto op = ch_->send_control(m);
    if (auto err = co_await std::move(op))
      hlog().warn("falha ao enviar no control erro={} tipo={}", *err,
                  protocol::control_kind_name(m));
  }
  rt::Task<void> send_all(const std::vector<protocol::ControlMessage>& ms) {
    for (const auto& m : ms) co_await send_one(m);
  }

  // The event is held by value: the pointers taken into it below stay valid across the waits.
  rt::Task<void> handle(Event ev) {
    if (std::holds_alternative<Wake>(ev)) {
      // A reply decided after a disk job: the transfer it ended may have freed the way for
      // queued offers.
      if (engine_->take_dispatch_pending()) idle_ = false;
      co_return;
    }
    if (std::holds_alternative<Recheck>(ev)) {
      // The pump may have resumed through a low-mark report while the timer ran; then there is
      // nothing to look at.
      if (paused_) co_await buffered_amount();
      co_return;
    }
    if (std::holds_alternative<Tick>(ev)) {
      const auto cancels = engine_->expire_idle();
      co_await send_all(cancels);
      if (engine_->take_dispatch_pending()) idle_ = false;
      co_return;
    }
    // Input such as an accept can give the engine something to send, so the pump gets another try;
    // if there is nothing, it sets the flag again.
    idle_ = false;
    if (auto* prepared = std::get_if<PreparedOffer>(&ev)) {
      // The request leaves the preparation count here and, if accepted, is counted by the engine
      // from register_offer on, so it takes one place at a time.
      if (pending_gets_ > 0) --pending_gets_;
      preparing_.erase(prepared->transfer_id);
      if (ended_->load()) {
        ++dropped_;
        co_return;
      }
      // The id was free when the request came in, but another transfer may have taken it while the
      // file was being prepared, hence the second check.
      if (prepared->sender && engine_->record_of(prepared->transfer_id)) {
        // The id already names a transfer of this session: its record is left alone.
        hlog().info("file.get com id já em uso; recusado transfer_id={}", prepared->transfer_id);
        // Lets go of the prepared sender, and so of its open file, before waiting on the channel.
        prepared->sender.reset();
        const protocol::ControlMessage taken =
            protocol::FileReject{prepared->transfer_id, "duplicate_transfer_id"};
        co_await send_one(taken);
      } else if (prepared->sender) {
        if (auto m = engine_->register_offer(prepared->transfer_id, std::move(prepared->sender),
                                             std::get<protocol::FileOffer>(prepared->message),
                                             AcaoAtividade::Baixando))
          co_await send_one(*m);
      } else {
        // Without a sender the preparation failed, and the message is already the answer for the
        // peer.
        co_await send_one(prepared->message);
      }
      co_return;
    }
    auto& input = std::get<HostFileInput>(ev).item;
    if (auto* data = std::get_if<HostFileInput::FileData>(&input)) {
      // Too short to be a block, so it can only be a report. One that does not parse is ignored;
      // one the window refuses is logged, and the window stays as it was.
      if (data->bytes.size() < kBlockHeader) {
        if (auto taken = read_file_report(data->bytes); taken && !window_.report(*taken))
          hlog().debug("relato de recebimento do file recusado recebidos={} pendentes={}", *taken,
                       window_.unreported());
        co_return;
      }
      // Counts the whole message, header included, and before the engine takes the blocks, so the
      // report says what arrived and not what reached the disk.
      if (auto report = receipts_.taken(data->bytes.size())) {
        auto op = ch_->send_file(std::move(*report));
        if (auto err = co_await std::move(op))
          hlog().debug("falha ao relatar recebimento no file erro={}", *err);
      }
      if (auto reply = co_await engine_->accept_blocks(data->bytes)) co_await send_one(*reply);
    } else if (std::holds_alternative<HostFileInput::BufferedLow>(input)) {
      // The low mark is only a hint: the amount is read again, as it may have risen since the
      // report was queued.
      co_await buffered_amount();
    } else if (auto* out = std::get_if<HostFileInput::Outgoing>(&input)) {
      co_await send_one(out->message);
    } else {
      auto op = received(std::move(std::get<HostFileInput::Received>(input).message));
      co_await std::move(op);
    }
  }

  // A browsing or download request: work for the peer alone, dropped once the session ended.
  static bool is_request(const protocol::ControlMessage& m) {
    return std::holds_alternative<protocol::FsList>(m) ||
           std::holds_alternative<protocol::FsRoots>(m) ||
           std::holds_alternative<protocol::FileGet>(m);
  }

  rt::Task<void> received(protocol::ControlMessage m) {
    // Other messages, such as accepts, cancels and clipboard texts, are still handled after the
    // end if they were queued before it.
    if (ended_->load() && is_request(m)) {
      ++dropped_;
      co_return;
    }
    const PathPolicy& policy = policy_;
    if (auto* clip = std::get_if<protocol::ClipboardText>(&m)) {
      if (p_.on_clipboard_text) p_.on_clipboard_text(clip->text);
      co_return;
    }
    if (auto* get = std::get_if<protocol::FileGet>(&m)) {
      if (preparing_.count(get->transfer_id) || engine_->record_of(get->transfer_id)) {
        // Refused before the file is opened or hashed: the id names a transfer already.
        hlog().info("file.get com id já em uso; recusado transfer_id={}", get->transfer_id);
        const protocol::ControlMessage taken =
            protocol::FileReject{get->transfer_id, "duplicate_transfer_id"};
        co_await send_one(taken);
        co_return;
      }
      // Two limits: four in preparation, and 64 in preparation and held by the engine together.
      // With 3 preparing and 60 held the request passes (63 is below 64); with 3 and 61 it is
      // refused, as it is with 4 preparing whatever is held.
      if (pending_gets_ < kMaxPendingGets &&
          pending_gets_ + engine_->sends_held() < kMaxHeldSends) {
        hlog().info(
            "parceiro baixando arquivo deste computador session_id={} transfer_id={} "
            "caminho={}",
            p_.session_id, get->transfer_id, ondix::log::field(get->path));
        ++pending_gets_;
        preparing_.insert(get->transfer_id);
        // Detached, so hashing a large file does not hold up the loop. The policy is copied
        // because the coroutine may outlive the service; the pool goes by reference and must
        // outlive both.
        auto task = serve_get(q_, pool_, get->transfer_id, get->path, policy_, p_.file_log);
        boost::asio::co_spawn(ex_, std::move(task), boost::asio::detached);
      } else {
        hlog().warn("pedidos demais ao mesmo tempo; recusado tipo=file.get");
        const protocol::ControlMessage busy =
            protocol::FileReject{get->transfer_id, "too_many_transfers"};
        co_await send_one(busy);
      }
      co_return;
    }
    if (std::holds_alternative<protocol::FsRoots>(m)) {
      // The references captured stay valid because the loop waits here for the pool; other events
      // queue up meanwhile, so listings are answered one at a time and in order.
      auto roots = [this, &policy] { return list_fs_roots(policy, p_.known_folders); };
      const protocol::ControlMessage reply = co_await rt::run_blocking(pool_, roots);
      co_await send_one(reply);
      co_return;
    }
    if (auto* list = std::get_if<protocol::FsList>(&m)) {
      hlog().debug("parceiro listando pasta session_id={} caminho={}", p_.session_id,
                   ondix::log::field(list->path));
      auto op = list_directory_page(pool_, policy, list->path, list->cursor, list->request_id);
      const protocol::ControlMessage reply = co_await std::move(op);
      co_await send_one(reply);
      co_return;
    }
    // Only logged at this point: the offer goes on to the engine below. Name and destination come
    // from the peer, so they are cleaned up before they reach the log.
    if (auto* offer = std::get_if<protocol::FileOffer>(&m)) {
      hlog().info(
          "parceiro enviando arquivo para este computador session_id={} transfer_id={} "
          "nome={} tamanho={} destino={}",
          p_.session_id, offer->transfer_id, ondix::log::field(sanitize_file_name(offer->name)),
          offer->size, ondix::log::field(offer->dest_dir.value_or("pasta padrão")));
    }
    auto op = engine_->handle_message(std::move(m), policy);
    const auto replies = co_await std::move(op);
    co_await send_all(replies);
  }

  // Runs on the executor without the service: its result comes back through the queue, and a
  // service that has ended discards it.
  static rt::Task<void> serve_get(std::shared_ptr<EventQueue> q, boost::asio::thread_pool& pool,
                                  std::uint32_t id, std::string path, PathPolicy policy,
                                  FileLogHandle log) {
    auto op = serve_file_get(pool, id, std::move(path), std::move(policy), std::move(log));
    PreparedOffer prepared = co_await std::move(op);
    rt::error_code ec;
    Event ev(std::move(prepared));
    // Waits for room instead of trying once: a lost result would leave its id in preparing_ and
    // its place in pending_gets_ taken for the rest of the session. A closed queue ends the wait
    // with an error and the result is discarded.
    auto send = q->async_send(rt::error_code{}, std::move(ev),
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(send);
  }

  rt::Task<void> pump() {
    for (int step = 0; step < kPumpSteps && !window_.full(); ++step) {
      auto amount = co_await ch_->file_buffered_amount();
      if (auto* err = std::get_if<std::string>(&amount)) {
        hlog().debug("canal file indisponível erro={}", *err);
        // An unreadable amount counts as a pause, so the timed re-check tries again instead of the
        // loop asking without rest.
        paused_ = true;
        co_return;
      }
      const std::uint64_t buffered = std::get<std::uint64_t>(amount);
      if (paused_) {
        if (buffered > kResumeAtOrBelow) co_return;
        paused_ = false;
      } else if (buffered > kPauseAbove) {
        paused_ = true;
        co_return;
      }
      OutgoingItem item = co_await engine_->produce_blocks();
      if (item.kind == OutgoingItem::Kind::Nothing) {
        // Stops the loop from calling the pump again until an event clears the flag.
        idle_ = true;
        co_return;
      }
      if (item.kind == OutgoingItem::Kind::Block) {
        // The size has to be read before the block is moved into send_file.
        window_.sent(item.block.size());
        auto op = ch_->send_file(std::move(item.block));
        if (auto err = co_await std::move(op)) {
          hlog().warn("falha ao enviar bloco erro={}", *err);
          co_return;
        }
      } else {
        co_await send_one(*item.control);
      }
      // Replies decided by disk jobs go out between blocks instead of waiting for the end of the
      // run.
      co_await flush_deferred();
    }
  }

  // The two marks lie apart so the pump does not flip on each block: at 500000 bytes a paused pump
  // stays paused and a running one keeps running. An unreadable amount leaves the state as it is.
  rt::Task<void> buffered_amount() {
    auto amount = co_await ch_->file_buffered_amount();
    if (auto* err = std::get_if<std::string>(&amount)) {
      hlog().debug("bufferedAmount indisponível erro={}", *err);
      co_return;
    }
    const std::uint64_t b = std::get<std::uint64_t>(amount);
    if (paused_ && b <= kResumeAtOrBelow)
      paused_ = false;
    else if (!paused_ && b > kPauseAbove)
      paused_ = true;
  }

  rt::Task<void> finish() {
    // Set before the timers are cancelled, so a timer coroutine that wakes without an error also
    // leaves.
    stopped_ = true;
    tick_.cancel();
    recheck_.cancel();
    engine_->connection_lost();
    if (p_.stop_clipboard) {
      auto stop = p_.stop_clipboard;
      try {
        // Run on the pool because it may block; a standard exception from it must not keep the
        // rest of the shutdown from running.
        co_await rt::run_blocking(pool_, stop);
      } catch (const std::exception&) {
      }
    }
    if (dropped_ > 0)
      hlog().info("pedidos do parceiro descartados no fim da sessão session_id={} quantidade={}",
                  p_.session_id, dropped_);
    hlog().info("arquivos da sessão (host) encerrados session_id={}", p_.session_id);
    q_->close();  // late prepared downloads are discarded
    // Released here and not with the service, which a timer coroutine may still hold for a moment.
    engine_.reset();
  }

  HostFileParams p_;
  std::shared_ptr<HostFileChannels> ch_;
  boost::asio::any_io_executor ex_;
  boost::asio::thread_pool& pool_;
  std::shared_ptr<EventQueue> q_;
  std::shared_ptr<std::atomic<bool>> ended_;
  boost::asio::steady_timer tick_;
  boost::asio::steady_timer recheck_;
  std::unique_ptr<TransferEngine> engine_;
  // Replies parked by send_control, sent in order of arrival.
  std::deque<protocol::ControlMessage> deferred_;
  FileSendWindow window_;      // downloads: the page's reports of what it has taken
  FileReceiptCount receipts_;  // uploads: what this side reports back
  // Raised when serve_get is started and lowered when its result is taken from the queue.
  std::uint64_t pending_gets_ = 0;
  std::set<std::uint32_t> preparing_;  // ids of downloads being opened and hashed
  std::uint64_t dropped_ = 0;          // requests dropped after the session ended
  PathPolicy policy_;
  // paused_: the buffered amount was too high or unreadable. idle_: the engine had nothing ready
  // when last asked. stopped_: finish() has begun. recheck_armed_: a re-check timer is running.
  bool paused_ = false, idle_ = false, stopped_ = false, recheck_armed_ = false;
};

}  // namespace

HostFileInbox HostFileService::start(HostFileParams params,
                                     std::shared_ptr<HostFileChannels> channels,
                                     boost::asio::any_io_executor executor,
                                     boost::asio::thread_pool& pool) {
  auto q = std::make_shared<EventQueue>(executor, kInboxCapacity);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto service =
      std::make_shared<Service>(std::move(params), std::move(channels), executor, pool, q, ended);
  // Engine and owner must be in place before the loop is spawned, as run() uses the engine without
  // checking for it.
  service->build_engine();
  service->own_engine();
  boost::asio::co_spawn(
      executor, [service]() { return service->run(); }, boost::asio::detached);
  HostFileInbox inbox;
  auto token = std::make_shared<HostInboxToken>();
  token->queue = q;
  token->ended = ended;
  inbox.token_ = std::move(token);
  return inbox;
}

}  // namespace ondix::arquivos
