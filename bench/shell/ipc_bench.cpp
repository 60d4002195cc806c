// The bridge's cost over a bare WebSocket on the same machine: a call's round trip (invoke →
// answer, through the real dispatcher, sync and async) against a plain echo, and one event's
// fan-out to N pages against a plain server writing the same frame to N sockets.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <thread>

#include "app/comandos/registro.h"
#include "core/base/runtime.h"
#include "shell/bridge_server.h"
#include "shell/testing/bridge_client.h"

namespace {

using namespace ondix;
using namespace ondix::shell::testing;
namespace asio = boost::asio;

// The plain echo and the bridge round trip both send these exact bytes, so their timings differ by
// what the server does with the frame, not by its size.
const std::string kCall =
    R"({"id":1,"cmd":"ox_eco","args":{"sessionId":"0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6f"}})";

// A server loop on its own thread (the program's main thread).
struct Loop {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; without it the thread could end during
  // an idle moment and later work would never run.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread t;
  // Separate from construction so that an owner can finish its setup, such as listening or
  // spawning the accept loop, before handlers run on the new thread.
  void start() {
    t = std::thread([this] { io.run(); });
  }
  // stop() makes run() return even though accepts and reads are still pending, and the join must
  // finish before io is destroyed. The joinable check covers a loop that was never started.
  ~Loop() {
    guard.reset();
    io.stop();
    if (t.joinable()) t.join();
  }
};

// Members are destroyed in reverse order, so the server goes before the loop whose executor it was
// built on. The invoke handler captures this, so a Bridge has to stay at one address.
struct Bridge {
  SmallTable small;
  Loop loop;
  rt::Runtime runtime{2, 1};
  app::CommandRegistry commands;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<shell::LaunchAuth> auth = std::make_shared<shell::LaunchAuth>();
  std::unique_ptr<shell::BridgeServer> server;
  std::uint16_t port = 0;
  std::string cookie;

  // The flag changes only how ox_eco is registered. Both forms run the same body, so the sync and
  // async figures differ by the dispatch path alone.
  explicit Bridge(bool async) {
    auto body = [](app::Call& c) {
      auto id = c.arg<std::string>("sessionId");
      if (!id) return id.outcome();
      return app::Outcome::ok(*id);
    };
    if (async)
      commands.add_async(
          "ox_eco", [body](app::Call c) -> asio::awaitable<app::Outcome> { co_return body(c); });
    else
      commands.add_sync("ox_eco", body);
    shell::BridgeHandlers h;
    // A false return from dispatch_command is turned into a rejection, so the page gets an answer
    // instead of waiting.
    h.invoke = [this](shell::IpcCall call) {
      if (!app::dispatch_command(commands, states, runtime.executor(), call))
        call.resolver->reject("?");
    };
    server = std::make_unique<shell::BridgeServer>(loop.io.get_executor(), auth, small.table(),
                                                   std::move(h));
    // Port 0 lets the system choose a free port, and the returned number is what the clients
    // connect to.
    port = server->listen(0);
    loop.start();
    auto url = server->launch_url("index.html", "main");
    // Needs the loop already running, because this thread blocks until the server answers. Cutting
    // the URL at "/_inicio" drops scheme and host and leaves the request target.
    auto res = request(port, http::verb::get, url.substr(url.find("/_inicio")),
                       {{"Host", "127.0.0.1:" + std::to_string(port)}});
    std::string c(res[http::field::set_cookie]);
    // Keeps just the name=value pair: "a=b; Path=/" becomes "a=b", the form a client sends back.
    cookie = c.substr(0, c.find(';'));
  }
  // Runs before any member is destroyed, so the loop thread is still alive while the server stops.
  ~Bridge() { server->stop(); }
};

// A bare Beast WebSocket server: echoes every frame, or writes a frame to every client on demand.
struct PlainServer {
  Loop loop;
  tcp::acceptor acceptor{loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> clients;
  // Declared after acceptor because its initializer asks the bound socket which port it was given.
  std::uint16_t port = acceptor.local_endpoint().port();

  PlainServer() {
    asio::co_spawn(loop.io, accept(), asio::detached);
    loop.start();
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto sock = co_await acceptor.async_accept(asio::use_awaitable);
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(sock));
      co_await ws->async_accept(asio::use_awaitable);
      // Added only once the WebSocket handshake is done, so broadcast never writes to a half-open
      // connection.
      clients.push_back(ws);
      asio::co_spawn(loop.io, echo(ws), asio::detached);
    }
  }
  // The pointer is taken by value, so the coroutine itself keeps the stream alive while a read or
  // write is pending.
  asio::awaitable<void> echo(std::shared_ptr<websocket::stream<tcp::socket>> ws) {
    beast::flat_buffer buf;
    for (;;) {
      // A client that disconnects arrives here as an error code and ends this echo quietly,
      // instead of throwing.
      auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ws->text(true);
      co_await ws->async_write(buf.data(), asio::use_awaitable);
      // async_read appends to the buffer, so without this the second reply would carry the first
      // message as well.
      buf.consume(buf.size());
    }
  }
  void broadcast(const std::string& frame) {
    std::promise<void> done;
    // The writes run on the loop thread, where the echo coroutines also use these streams.
    // Capturing by reference works because broadcast blocks until done is set.
    asio::post(loop.io, [&] {
      for (auto& c : clients) {
        c->text(true);
        c->write(asio::buffer(frame));
      }
      done.set_value();
    });
    done.get_future().wait();
  }
};

void BM_PlainWebSocketEcho(benchmark::State& state) {
  PlainServer server;
  WsClient client(server.port, "", "main");
  for (auto _ : state) {
    client.send(kCall);
    benchmark::DoNotOptimize(client.receive());
  }
}
// Real time is needed because much of the work happens on the server's thread, which this thread's
// CPU time would leave out.
BENCHMARK(BM_PlainWebSocketEcho)->UseRealTime();

void BM_IpcRoundTrip(benchmark::State& state) {
  Bridge bridge(state.range(0) != 0);
  WsClient client(bridge.port, bridge.cookie, "main");
  for (auto _ : state) {
    client.send(kCall);
    benchmark::DoNotOptimize(client.receive());
  }
  state.SetLabel(state.range(0) != 0 ? "async" : "sync");
}
BENCHMARK(BM_IpcRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

const std::string kEvent = R"({"event":"ox:servidor","payload":{"fase":"online"}})";

void BM_PlainBroadcast(benchmark::State& state) {
  PlainServer server;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < state.range(0); ++i)
    clients.push_back(std::make_unique<WsClient>(server.port, "", "main"));
  while (server.clients.size() < clients.size()) std::this_thread::yield();
  for (auto _ : state) {
    server.broadcast(kEvent);
    for (auto& c : clients) benchmark::DoNotOptimize(c->receive());
  }
}
BENCHMARK(BM_PlainBroadcast)->Arg(1)->Arg(4)->UseRealTime();

void BM_EventFanOut(benchmark::State& state) {
  Bridge bridge(false);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < state.range(0); ++i)
    clients.push_back(std::make_unique<WsClient>(bridge.port, bridge.cookie, "main"));
  // One call per page proves each connection is registered before events are sent.
  for (auto& c : clients) {
    c->send(kCall);
    // The answer has to be read here, or the first timed receive would return it in place of the
    // event.
    c->receive();
  }
  for (auto _ : state) {
    // The frame is built inside the timed loop, so its serialization counts here, while the plain
    // broadcast sends a ready-made string.
    bridge.server->send_to_all(shell::event_frame("ox:servidor", shell::Json{{"fase", "online"}}));
    for (auto& c : clients) benchmark::DoNotOptimize(c->receive());
  }
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
