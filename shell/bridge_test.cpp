#include "shell/bridge_server.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>

#include "shell/assets.h"
#include "shell/testing/bridge_client.h"

namespace ondix::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

// A bridge on its own loop thread, with a fake clock for the launch codes and a configurable
// invoke handler.
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = std::make_shared<LaunchAuth>([this] { return clock.now; });
    BridgeHandlers h;
    h.invoke = [this](IpcCall call) {
      std::lock_guard lock(mutex);
      if (on_invoke) on_invoke(std::move(call));
    };
    h.window_op = [](const std::string& label, const std::string& op) -> std::pair<Json, bool> {
      if (label == "main" && op == "janela.maximizar") return {nullptr, false};
      return {Json("Command " + op + " not allowed by ACL"), true};
    };
    server = std::make_unique<BridgeServer>(io.get_executor(), auth, small.table(), std::move(h));
    port = server->listen(0);
    host = "127.0.0.1:" + std::to_string(port);
    origin = "http://" + host;
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    server->stop();
    guard.reset();
    io.stop();
    thread.join();
  }

  // Trades a fresh launch code for the cookie; returns "ox_sessao=…".
  std::string login() {
    auto url = server->launch_url("index.html", "main");
    auto target = url.substr(url.find("/_inicio"));
    auto res = request(port, http::verb::get, target, {{"Host", host}});
    EXPECT_EQ(res.result_int(), 302u);
    std::string cookie(res[http::field::set_cookie]);
    return cookie.substr(0, cookie.find(';'));
  }

  FakeClock clock;
  SmallTable small;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::shared_ptr<LaunchAuth> auth;
  std::unique_ptr<BridgeServer> server;
  std::thread thread;
  std::uint16_t port = 0;
  std::string host, origin;
  std::mutex mutex;
  std::function<void(IpcCall)> on_invoke;
};

TEST_F(BridgeFixture, RequestsWithoutTheSecretOrWithAnotherHostOrOriginAreRefusedBare) {
  const std::string cookie = login();
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no cookie", http::verb::get, "/index.html", {{"Host", host}}, 401},
      {"wrong cookie",
       http::verb::get,
       "/index.html",
       {{"Host", host}, {"Cookie", "ox_sessao=00"}},
       401},
      {"cookie of another name",
       http::verb::get,
       "/",
       {{"Host", host}, {"Cookie", "outro" + cookie.substr(9)}},
       401},
      {"no secret on a call",
       http::verb::post,
       "/ipc/ox_obter_estado",
       {{"Host", host}, {"Origin", origin}},
       401},
      {"wrong host",
       http::verb::get,
       "/index.html",
       {{"Host", "localhost:" + std::to_string(port)}, {"Cookie", cookie}},
       403},
      {"rebound host",
       http::verb::get,
       "/index.html",
       {{"Host", "evil.example"}, {"Cookie", cookie}},
       403},
      {"no host", http::verb::get, "/index.html", {{"Cookie", cookie}}, 403},
      {"foreign origin",
       http::verb::get,
       "/index.html",
       {{"Host", host}, {"Origin", "http://evil.example"}, {"Cookie", cookie}},
       403},
      {"other port origin",
       http::verb::get,
       "/index.html",
       {{"Host", host}, {"Origin", "http://127.0.0.1:1"}, {"Cookie", cookie}},
       403},
      {"null origin",
       http::verb::post,
       "/ipc/x",
       {{"Host", host}, {"Origin", "null"}, {"Cookie", cookie}},
       403},
      {"post without origin",
       http::verb::post,
       "/ipc/x",
       {{"Host", host}, {"Cookie", cookie}},
       403},
  };
  for (const auto& c : cases) {
    auto res = request(port, c.method, c.target, c.headers, "{}");
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_TRUE(res.body().empty()) << c.name;
    EXPECT_FALSE(has_cors_header(res)) << c.name;
    EXPECT_EQ(res.count(http::field::set_cookie), 0u) << c.name;
  }
}

TEST_F(BridgeFixture, ALaunchCodeWorksOnceAndOnlyWithinThirtySeconds) {
  auto url = server->launch_url("index.html", "main");
  auto target = url.substr(url.find("/_inicio"));
  EXPECT_NE(url.find("http://" + host + "/_inicio?codigo="), std::string::npos);

  auto first = request(port, http::verb::get, target, {{"Host", host}});
  ASSERT_EQ(first.result_int(), 302u);
  EXPECT_EQ(first[http::field::location], "/index.html?janela=main");
  const std::string set_cookie(first[http::field::set_cookie]);
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_FALSE(has_cors_header(first));

  auto reused = request(port, http::verb::get, target, {{"Host", host}});
  EXPECT_EQ(reused.result_int(), 401u);
  EXPECT_EQ(reused.count(http::field::set_cookie), 0u);

  auto late_url = server->launch_url("index.html", "main");
  clock.now += 31s;
  auto late =
      request(port, http::verb::get, late_url.substr(late_url.find("/_inicio")), {{"Host", host}});
  EXPECT_EQ(late.result_int(), 401u);

  auto just_in_time_url = server->launch_url("index.html", "main");
  clock.now += 30s;
  auto ok = request(port, http::verb::get,
                    just_in_time_url.substr(just_in_time_url.find("/_inicio")), {{"Host", host}});
  EXPECT_EQ(ok.result_int(), 302u);

  auto forged = request(port, http::verb::get, "/_inicio?codigo=abc&pagina=index.html&janela=main",
                        {{"Host", host}});
  EXPECT_EQ(forged.result_int(), 401u);

  // The cookie works after the code is spent.
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_EQ(request(port, http::verb::get, "/", {{"Host", host}, {"Cookie", cookie}}).result_int(),
            200u);
}

TEST_F(BridgeFixture, ALaunchCodeCannotSteerTheRedirect) {
  for (const char* tail :
       {"&pagina=//evil.example&janela=main", "&pagina=index.html&janela=a%0d%0aX:1",
        "&pagina=..&janela=main", "&janela=main"}) {
    auto url = server->launch_url("index.html", "main");
    auto target = url.substr(url.find("/_inicio"));
    target = target.substr(0, target.find("&pagina")) + tail;
    auto res = request(port, http::verb::get, target, {{"Host", host}});
    EXPECT_EQ(res.result_int(), 401u) << tail;
    EXPECT_EQ(res.count(http::field::location), 0u) << tail;
  }
}

TEST_F(BridgeFixture, PagesCarryThePolicyAndBrotliIsServedAsStored) {
  const std::string cookie = login();
  auto page =
      request(port, http::verb::get, "/index.html",
              {{"Host", host}, {"Cookie", cookie}, {"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page[http::field::content_encoding], "br");
  EXPECT_EQ(page.body(), small.compressed[0]);
  EXPECT_EQ(page[http::field::content_type], "text/html");
  const std::string csp(page["Content-Security-Policy"]);
  EXPECT_NE(csp.find("connect-src " + origin + " ws://" + host), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("ipc:"), std::string::npos) << csp;
  EXPECT_FALSE(has_cors_header(page));

  auto plain = request(port, http::verb::get, "/assets/core-AbCd1234.js",
                       {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}});
  ASSERT_EQ(plain.result_int(), 200u);
  EXPECT_EQ(plain.count(http::field::content_encoding), 0u);
  EXPECT_EQ(plain.body(), "export const x = 1;");
  EXPECT_EQ(plain[http::field::content_type], "text/javascript");
  EXPECT_EQ(plain.count("Content-Security-Policy"), 0u);
  EXPECT_FALSE(has_cors_header(plain));
}

TEST_F(BridgeFixture, WebSocketUpgradeNeedsSecretAndOwnOrigin) {
  const std::string cookie = login();
  EXPECT_THROW(WsClient(port, "", "main"), beast::system_error);
  EXPECT_THROW(WsClient(port, cookie, "main", std::string("http://evil.example")),
               beast::system_error);
  EXPECT_THROW(WsClient(port, cookie, ""), beast::system_error);
  EXPECT_THROW(WsClient(port, cookie, "..x"), beast::system_error);
  EXPECT_NO_THROW(WsClient(port, cookie, "main"));
}

TEST_F(BridgeFixture, CallsAnswerOverTheSocketAndEventsReachEveryPage) {
  const std::string cookie = login();
  on_invoke = [](IpcCall call) {
    EXPECT_EQ(call.window, "main");
    const auto& args = std::get<Json>(call.payload);
    if (call.command == "eco")
      call.resolver->resolve(args);
    else if (call.command == "bytes")
      call.resolver->resolve_bytes(std::string("\x00\x01\xff", 3));
    else
      call.resolver->reject(Json("command " + call.command + " not found"));
  };
  WsClient a(port, cookie, "main"), b(port, cookie, "main");
  a.send(R"({"id":7,"cmd":"eco","args":{"x":[1,2]}})");
  EXPECT_EQ(Json::parse(a.receive()), Json::parse(R"({"id":7,"ok":{"x":[1,2]}})"));
  a.send(R"({"id":8,"cmd":"nada"})");
  EXPECT_EQ(Json::parse(a.receive()), Json::parse(R"({"id":8,"err":"command nada not found"})"));
  a.send(R"({"id":9,"cmd":"bytes","args":{}})");
  EXPECT_EQ(Json::parse(a.receive()), Json::parse(R"({"id":9,"bytes":"AAH/"})"));
  a.send(R"({"id":10,"op":"janela.fechar"})");
  EXPECT_EQ(Json::parse(a.receive())["err"], "Command janela.fechar not allowed by ACL");

  server->send_to_all(event_frame("ox:servidor", Json{{"fase", "online"}}));
  for (auto* c : {&a, &b})
    EXPECT_EQ(Json::parse(c->receive()),
              Json::parse(R"({"event":"ox:servidor","payload":{"fase":"online"}})"));
  server->send_to("indicador", event_frame("ox:x", nullptr));
  server->send_to("main", event_frame("ox:y", 1));
  EXPECT_EQ(Json::parse(a.receive())["event"], "ox:y");
}

TEST_F(BridgeFixture, RawBodiesTravelWithTheirHeadersAndRawAnswersComeBack) {
  const std::string cookie = login();
  on_invoke = [](IpcCall call) {
    if (auto* raw = std::get_if<RawBody>(&call.payload)) {
      const auto* sessao = raw->header("x-ox-sessao");
      EXPECT_EQ(raw->header("cookie"), nullptr);
      call.resolver->resolve(Json{
          {"n", raw->bytes.size()}, {"sessao", sessao ? *sessao : ""}, {"janela", call.window}});
    } else if (call.command == "puxar") {
      call.resolver->resolve_bytes("bruto");
    } else {
      call.resolver->reject(Json{{"codigo", "interno"}});
    }
  };
  std::string body("\x00\x01\x02\x03", 4);
  auto res = request(port, http::verb::post, "/ipc/ox_arquivo_blocos",
                     {{"Host", host},
                      {"Origin", origin},
                      {"Cookie", cookie},
                      {"Content-Type", "application/octet-stream"},
                      {"x-ox-sessao", "s-1"},
                      {"x-ox-janela", "main"}},
                     body);
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Json::parse(res.body()), Json::parse(R"({"n":4,"sessao":"s-1","janela":"main"})"));
  EXPECT_FALSE(has_cors_header(res));

  auto pulled = request(port, http::verb::post, "/ipc/puxar",
                        {{"Host", host},
                         {"Origin", origin},
                         {"Cookie", cookie},
                         {"Content-Type", "application/json"}},
                        R"({"max":5})");
  ASSERT_EQ(pulled.result_int(), 200u);
  EXPECT_EQ(pulled[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(pulled.body(), "bruto");

  auto failed = request(port, http::verb::post, "/ipc/outro",
                        {{"Host", host},
                         {"Origin", origin},
                         {"Cookie", cookie},
                         {"Content-Type", "application/json"}},
                        "{}");
  EXPECT_EQ(failed.result_int(), 422u);
  EXPECT_EQ(Json::parse(failed.body()), Json::parse(R"({"codigo":"interno"})"));
}

}  // namespace
}  // namespace ondix::shell
