// The sending end of the bare "file" channel measured by arquivos.bench.mjs and canal.bench.mjs
// (through canais.mjs): the host's peer connection exactly as the program builds it for a
// controlled session, talking to a page in Chromium through JSON lines (the script relays them
// with playwright):
//   stdout {"oferta": sdp}              once the peer is ready
//   stdin  {"resposta": sdp}            the page's answer, with every candidate in it
//   stdout {"candidato": {...}}         each local candidate (candidate, sdpMLineIndex)
//   stdout {"aberto": true}             once "file" is open
//   stdin  {"fim": true}                closes the peer and ends the program
// The first message the page sends on "file" starts the run: as many messages of
// files::kMaxBlockMessage bytes as carry `bytes` of block payload, under the host file service's
// flow control (before each message the buffered amount is read; above kPauseAbove sending
// pauses until a low-mark report finds it at or below kResumeAtOrBelow; and once the page has
// reported what it has taken, sending holds at files::kFileWindow until the next report). Then
//   stdout {"enviado": seconds, "mensagens": n}
// Every "fs.roots" that arrives on "control" is answered at once with an empty
// "fs.roots.result" (the benchmark's round-trip probe).
//
//   host_channel_sender [bytes=1073741824]
//
// ONDIX_BENCH_JANELA=<bytes> sends under that window instead of files::kFileWindow (to measure
// others).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "core/base/channels.h"
#include "core/base/runtime.h"
#include "core/files/file_block.h"
#include "core/files/file_window.h"
#include "core/files/host_file_service.h"
#include "core/host/host_peer.h"

using namespace ondix;
using Json = nlohmann::json;

namespace {

std::mutex out_mutex;

void say(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << std::endl;
}

struct Run {
  std::shared_ptr<host::HostSession> session;
  std::uint64_t messages = 0;
  // Low-mark reports of "file", from the event loop to the sender.
  rt::Queue<int> low;
  // The page's reports of what it has taken, from the event loop to the sender.
  rt::Queue<std::uint64_t> reports;
  bool started = false;
  explicit Run(boost::asio::any_io_executor ex) : low(ex, 64), reports(ex, 1024) {}
};

rt::Task<void> send_all(std::shared_ptr<Run> run) {
  const std::vector<std::uint8_t> message(files::kMaxBlockMessage, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  const char* size = std::getenv("ONDIX_BENCH_JANELA");
  files::FileSendWindow window(size ? std::stoull(size) : files::kFileWindow);
  for (std::uint64_t i = 0; i < run->messages; ++i) {
    while (run->reports.try_receive([&](rt::error_code ec, std::uint64_t r) {
      if (!ec) window.report(r);
    })) {
    }
    while (window.full()) {
      auto r = co_await rt::receive(run->reports);
      if (!r) co_return;
      window.report(*r);
    }
    auto queued = co_await run->session->data_channel_buffered_amount();
    if (!queued) break;
    if (*queued > files::kPauseAbove) {
      while (queued && *queued > files::kResumeAtOrBelow) {
        if (!co_await rt::receive(run->low)) co_return;
        queued = co_await run->session->data_channel_buffered_amount();
      }
      if (!queued) break;
    }
    window.sent(message.size());
    auto sent = co_await run->session->send_binary(host::DataChannelKind::File, message);
    if (!sent) {
      say({{"erro", sent.error().text()}});
      co_return;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  say({{"enviado", secs}, {"mensagens", run->messages}});
}

rt::Task<void> events(std::shared_ptr<host::HostEventQueue> q, std::shared_ptr<Run> run,
                      boost::asio::any_io_executor ex) {
  for (;;) {
    auto e = co_await rt::receive(*q);
    if (!e) co_return;
    if (auto* c = std::get_if<host::ev::LocalIceCandidate>(&*e)) {
      say({{"candidato",
            {{"candidate", c->candidate.candidate},
             {"sdpMLineIndex", c->candidate.sdp_mline_index.value_or(0)}}}});
    } else if (auto* o = std::get_if<host::ev::ChannelOpen>(&*e)) {
      if (o->kind == host::DataChannelKind::File) say({{"aberto", true}});
    } else if (auto* b = std::get_if<host::ev::FileBytes>(&*e)) {
      if (auto taken = files::read_file_report(b->bytes)) {
        (void)run->reports.try_send(rt::error_code{}, *taken);
      } else if (!run->started) {
        run->started = true;
        boost::asio::co_spawn(ex, send_all(run), boost::asio::detached);
      }
    } else if (std::holds_alternative<host::ev::FileBufferedLow>(*e)) {
      (void)run->low.try_send(rt::error_code{}, 1);
    } else if (auto* m = std::get_if<host::ev::Control>(&*e)) {
      if (std::holds_alternative<protocol::FsRoots>(m->message))
        (void)co_await run->session->send_control_message(protocol::FsRootsResult{});
    }
  }
}

template <class T>
T wait(boost::asio::any_io_executor ex, rt::Task<T> task) {
  // Through an optional: the future needs a default-constructible value.
  auto f = boost::asio::co_spawn(
      ex,
      [t = std::move(task)]() mutable -> rt::Task<std::optional<T>> {
        co_return co_await std::move(t);
      },
      boost::asio::use_future);
  return std::move(*f.get());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = argc > 1 ? std::stoull(argv[1]) : std::uint64_t{1} << 30;
  rt::Runtime runtime;
  auto ex = runtime.executor();
  auto created = wait(ex, host::create_host_peer_connection(ex, host::HostPeerOptions{}));
  if (!created) {
    say({{"erro", created.error().text()}});
    return 1;
  }
  auto run = std::make_shared<Run>(ex);
  run->session = created->session;
  run->messages = (bytes + files::kMaxBlockPayload - 1) / files::kMaxBlockPayload;
  boost::asio::co_spawn(ex, events(created->events, run, ex), boost::asio::detached);
  auto offer = wait(ex, run->session->create_offer());
  if (!offer) {
    say({{"erro", offer.error().text()}});
    return 1;
  }
  say({{"oferta", *offer}});
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("resposta")) {
      auto set = wait(ex, run->session->set_answer(j["resposta"].get<std::string>()));
      if (!set) say({{"erro", set.error().text()}});
    } else if (j.contains("fim")) {
      break;
    }
  }
  (void)wait(ex, run->session->close());
  run->low.close();
  run->reports.close();
  created->events->close();
  runtime.stop();
  runtime.join();
  return 0;
}
