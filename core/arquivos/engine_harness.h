// Two transfer engines joined by a simulated pair of channels ("control" reliable, "file" with
// injected faults), driven on one io_context until nothing moves. Side A is the controller (no
// partner name), side B the controlled computer.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/arquivos/engine.h"
#include "core/arquivos/file_get.h"
#include "core/arquivos/files_test_util.h"
#include "core/arquivos/paths.h"

namespace ondix::arquivos::testing {

struct Side : EngineOutlet, FileUi {
  std::deque<protocol::ControlMessage> to_peer;
  std::vector<std::pair<std::string, std::string>> events;
  std::unique_ptr<TransferEngine> engine;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;

  void send_control(protocol::ControlMessage m) override { to_peer.push_back(std::move(m)); }
  void emit_to_main(std::string_view e, std::string p) override {
    events.emplace_back(e, std::move(p));
  }
  void notify_session_ui(std::string_view e, std::string p) override {
    events.emplace_back(e, std::move(p));
  }
};

struct BlockFaults {
  int drop_nth = -1;       // the n-th block (from 0) is lost
  int duplicate_nth = -1;  // the n-th block arrives twice
  int swap_nth = -1;       // the n-th and the next block arrive in the other order
  int cut_after = -1;      // after n blocks the connection is lost
};

class Harness {
 public:
  struct Options {
    std::string a_folder, b_folder;
    FakeClock* clock = nullptr;
    FakeDisk* disk_b = nullptr;
    FakeDisk* disk_a = nullptr;
    std::optional<ProtectedFolders> b_protected;
  };
  Harness(boost::asio::io_context& io, boost::asio::thread_pool& pool, Options o)
      : io_(io), pool_(pool), opt_(std::move(o)) {
    a = std::make_shared<Side>();
    b = std::make_shared<Side>();
    make_engines();
  }
  // The engines hold their side as UI: break the cycle.
  ~Harness() {
    a->engine.reset();
    b->engine.reset();
  }

  void make_engines() {
    a->engine.reset();
    b->engine.reset();
    a->engine = std::make_unique<TransferEngine>(
        EngineParams{"00000000-0000-4000-8000-00000000000a", std::nullopt, a, registry, log,
                     io_.get_executor(), &pool_, a.get(), opt_.clock},
        FileReceiver({opt_.a_folder, kMaxFileSize, std::nullopt, log, opt_.clock, opt_.disk_a}));
    b->engine = std::make_unique<TransferEngine>(
        EngineParams{"00000000-0000-4000-8000-00000000000b", "parceiro", b, registry, log,
                     io_.get_executor(), &pool_, b.get(), opt_.clock},
        FileReceiver(
            {opt_.b_folder, kMaxFileSize, opt_.b_protected, log, opt_.clock, opt_.disk_b}));
  }

  // A uploads a local file to B (B's default folder unless `dest`).
  rt::Task<void> upload(std::uint32_t id, std::string path, std::optional<std::string> dest = {}) {
    a->engine->create_transfer(id, std::string(last_component(path)), DirecaoTransferencia::Envio,
                               0, dest);
    auto sender = std::make_unique<FileSender>(log);
    auto op = sender->offer_file(pool_, id, path, dest);
    auto offer = co_await std::move(op);
    if (auto* o = std::get_if<protocol::FileOffer>(&offer)) {
      if (auto m = a->engine->register_offer(id, std::move(sender), *o, std::nullopt))
        a->to_peer.push_back(*m);
    } else {
      a->engine->fail_transfer(id, "io_error");
    }
  }
  // A downloads B's file into A's folder.
  void download(std::uint32_t id, std::string remote, std::optional<std::uint64_t> expected = {}) {
    a->engine->create_download(id, std::string(last_component(remote)), opt_.a_folder, expected);
    if (auto m = a->engine->register_download_request(protocol::FileGet{id, remote}))
      a->to_peer.push_back(*m);
  }

  // One round: every queued control message is delivered and each side produces one item.
  // Returns whether anything moved.
  rt::Task<bool> step() {
    bool moved = false;
    for (Side* from : {a.get(), b.get()}) {
      Side* to = from == a.get() ? b.get() : a.get();
      while (!from->to_peer.empty() && !cut) {
        protocol::ControlMessage m = std::move(from->to_peer.front());
        from->to_peer.pop_front();
        moved = true;
        if (auto* g = std::get_if<protocol::FileGet>(&m); g && to == b.get()) {
          auto op = serve_file_get(pool_, g->transfer_id, g->path, PathPolicy{}, log);
          auto prepared = co_await std::move(op);
          if (prepared.sender) {
            if (auto o = b->engine->register_offer(prepared.transfer_id, std::move(prepared.sender),
                                                   std::get<protocol::FileOffer>(prepared.message),
                                                   AcaoAtividade::Baixando))
              b->to_peer.push_back(*o);
          } else {
            b->to_peer.push_back(prepared.message);
          }
          continue;
        }
        auto op = to->engine->handle_message(std::move(m), PathPolicy{});
        auto replies = co_await std::move(op);
        for (auto& r : replies) to->to_peer.push_back(std::move(r));
      }
      if (cut) co_return false;
      auto item = co_await from->engine->produce_blocks();
      if (item.kind == OutgoingItem::Kind::Control) {
        from->to_peer.push_back(std::move(*item.control));
        moved = true;
      } else if (item.kind == OutgoingItem::Kind::Block) {
        moved = true;
        auto op = deliver_block(from, to, std::move(item.block));
        co_await std::move(op);
        if (cut) co_return false;
      }
    }
    if (!pending_swap_.empty() && !moved) {
      auto held = std::move(pending_swap_);
      pending_swap_.clear();
      auto op = deliver_now(pending_swap_from_, pending_swap_to_, std::move(held));
      co_await std::move(op);
      moved = true;
    }
    co_return moved;
  }
  bool busy() const { return a->engine->jobs_in_flight() || b->engine->jobs_in_flight(); }
  // Nothing in flight and nothing waiting to be delivered.
  bool settled() const { return !busy() && a->to_peer.empty() && b->to_peer.empty(); }
  // Waits a little for a disk job to post its reply.
  rt::Task<void> wait_jobs() {
    boost::asio::steady_timer t(io_, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  // Moves messages and blocks until nothing moves and no disk job is in flight (bounded).
  rt::Task<void> drive() {
    for (int round = 0; round < 200000 && !cut; ++round) {
      if (co_await step()) continue;
      if (!busy()) co_return;
      co_await wait_jobs();
    }
  }

  std::shared_ptr<Side> a, b;
  TransferRegistryHandle registry = std::make_shared<TransferRegistry>();
  FileLogHandle log = std::make_shared<FileLog>();
  BlockFaults faults;
  int blocks_seen = 0;
  bool cut = false;

 private:
  rt::Task<void> deliver_now(Side* from, Side* to, std::vector<std::uint8_t> block) {
    (void)from;
    if (auto r = co_await to->engine->accept_blocks(block)) to->to_peer.push_back(std::move(*r));
  }
  rt::Task<void> deliver_block(Side* from, Side* to, std::vector<std::uint8_t> block) {
    const int n = blocks_seen++;
    if (n == faults.cut_after) {
      cut = true;
      a->engine->connection_lost();
      b->engine->connection_lost();
      co_return;
    }
    if (n == faults.drop_nth) co_return;
    if (n == faults.swap_nth) {
      pending_swap_ = std::move(block);
      pending_swap_from_ = from;
      pending_swap_to_ = to;
      co_return;
    }
    auto first = deliver_now(from, to, block);
    co_await std::move(first);
    if (n == faults.duplicate_nth) {
      auto again = deliver_now(from, to, block);
      co_await std::move(again);
    }
    if (!pending_swap_.empty()) {
      auto held = std::move(pending_swap_);
      pending_swap_.clear();
      auto late = deliver_now(pending_swap_from_, pending_swap_to_, std::move(held));
      co_await std::move(late);
    }
  }

  boost::asio::io_context& io_;
  boost::asio::thread_pool& pool_;
  Options opt_;
  std::vector<std::uint8_t> pending_swap_;
  Side* pending_swap_from_ = nullptr;
  Side* pending_swap_to_ = nullptr;
};

}  // namespace ondix::arquivos::testing
