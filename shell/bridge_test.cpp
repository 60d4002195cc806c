/*
 * Drives a running BridgeServer over real loopback sockets and checks the status, headers, body or
 * frames that come back. The fixture runs the server's io_context on a second thread, while the
 * test thread plays the browser with blocking clients. Tests that need the secret first call
 * login(), which trades a launch code for the cookie, and then send it with the Host and Origin
 * the bridge expects. Calls reach the test's own on_invoke on the loop thread, under the mutex
 * that also guards the recorded leaving notices. Tests about unread bodies, idle connections,
 * exhausted descriptors or another user use plain sockets, some from a forked child.
 */
#include "shell/bridge_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/base/log.h"
#include "shell/assets.h"
#include "shell/body_limit.h"
#include "shell/testing/bridge_client.h"

namespace ondix::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Stands still until a test adds to `now`, so the expiry of a launch code is checked without
// sleeping. It drives LaunchAuth alone: the wait for a first request runs out in real time even
// while this clock is not moved.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

// A bridge on its own loop thread, with a fake clock for the launch codes and a configurable
// invoke handler.
class BridgeFixture : public ::testing::Test {
 protected:
  // `limits` is read here, so a derived fixture has to set it in its constructor. The loop thread
  // starts last, once the handlers, port, host and origin are in place, so it finds them complete.
  void SetUp() override {
    auth = std::make_shared<LaunchAuth>([this] { return clock.now; });
    BridgeHandlers h;
    // Runs on the loop thread with `mutex` held for the whole of on_invoke, so a test's handler
    // must not lock `mutex` itself: it is not recursive. With no on_invoke set nothing here
    // answers the call, so a test that waits for an answer has to set one first.
    h.invoke = [this](IpcCall call) {
      std::lock_guard lock(mutex);
      if (on_invoke) on_invoke(std::move(call));
    };
    // Records the notices in the order they arrive; a request refused earlier in the bridge must
    // leave no entry.
    h.page_leaving = [this](const std::string& label, const std::string& instance) {
      std::lock_guard lock(mutex);
      leaving.emplace_back(label, instance);
    };
    // One label gets a title with characters that HTML has to escape, the others get the empty
    // string, so both the titled and the untitled answer can be tested.
    h.window_title = [](const std::string& label) {
      return label == "indicador" ? std::string("Sessão <ativa> & cia") : std::string();
    };
    // Allows a single pair, "janela.maximizar" from "main". Any other pair is a rejection (second
    // = true) whose text the page receives as "err".
    h.window_op = [](const std::string& label, const std::string& op) -> std::pair<Json, bool> {
      if (label == "main" && op == "janela.maximizar") return {nullptr, false};
      return {Json("Command " + op + " not allowed by ACL"), true};
    };
    // The handlers `connected`, `disconnected` and `window_message` stay empty here, although
    // pages do connect in the tests, so the bridge has to cope with handlers that are not set.
    server = std::make_unique<BridgeServer>(io.get_executor(), auth, small.table(), std::move(h),
                                            limits);
    // Port 0 takes any free port, so test programs can run side by side. The real number is needed
    // below because Host and Origin must name it exactly.
    port = server->listen(0);
    host = "127.0.0.1:" + std::to_string(port);
    origin = "http://" + host;
    thread = std::thread([this] { io.run(); });
  }
  // stop() comes while the loop still runs, so the closing can be carried out there. Dropping the
  // guard and stopping the context then make run() return, and the join has to come before the
  // members that the loop thread uses are destroyed.
  void TearDown() override {
    server->stop();
    guard.reset();
    io.stop();
    thread.join();
  }

  // Trades a fresh launch code for the cookie; returns "ox_sessao=…".
  std::string login() {
    // Each call makes and spends a code of its own, so a test may log in whatever it did with
    // earlier codes.
    auto url = server->launch_url("index.html", "main");
    auto target = url.substr(url.find("/_inicio"));
    auto res = request(port, http::verb::get, target, {{"Host", host}});
    EXPECT_EQ(res.result_int(), 302u);
    std::string cookie(res[http::field::set_cookie]);
    // Keeps the name=value pair in front of the first ';'. The attributes after it, such as
    // HttpOnly, are for the browser and do not belong in a Cookie header.
    return cookie.substr(0, cookie.find(';'));
  }

  FakeClock clock;
  BridgeLimits limits;
  SmallTable small;
  // Declared before `server`, hence destroyed after it: the server works on this context's
  // executor.
  asio::io_context io;
  // Keeps run() from returning should the context run out of work before TearDown.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::shared_ptr<LaunchAuth> auth;
  std::unique_ptr<BridgeServer> server;
  std::thread thread;
  std::uint16_t port = 0;
  std::string host, origin;
  // Shared by the loop thread, which holds it in the invoke and page_leaving handlers, and the
  // test thread, which takes it to read what they recorded.
  std::mutex mutex;
  std::function<void(IpcCall)> on_invoke;
  std::vector<std::pair<std::string, std::string>> leaving;  // page_leaving: label, instance
};

// Two kinds of refusal are told apart: 401 when host and origin are right but the secret is
// missing or wrong, and 403 when the host or origin is wrong even though the cookie is valid.
TEST_F(BridgeFixture, RequestsWithoutTheSecretOrWithAnotherHostOrOriginAreRefusedBare) {
  const std::string cookie = login();
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    Headers headers;
    unsigned status;
  };
  // "ox_sessao" has nine characters, so cookie.substr(9) begins at the '=' and "outro" + that
  // gives "outro=<secret>": the right value under a wrong name. A POST must state its origin, so
  // leaving it out is a 403, while a GET without one is accepted elsewhere in these tests.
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
    // The refusal must tell the caller nothing beyond its status: no text, no CORS permission for
    // a foreign page to read it, and no cookie.
    EXPECT_TRUE(res.body().empty()) << c.name;
    EXPECT_FALSE(has_cors_header(res)) << c.name;
    EXPECT_EQ(res.count(http::field::set_cookie), 0u) << c.name;
  }
}

// Only a page with the secret may say that it is leaving, and only with a plain window label and
// page load.
TEST_F(BridgeFixture, ALeavingNoticeNamesItsWindowAndPageLoad) {
  const std::string cookie = login();
  // The complete set of headers a page sends. Cases that use it can fail on their query alone.
  const Headers page{{"Host", host}, {"Origin", origin}, {"Cookie", cookie}};
  struct Case {
    std::string target;
    Headers headers;
    unsigned status;
  };
  // The accepted notice comes first and each later one breaks a single thing. "a%2Fb" decodes to
  // "a/b", so the check has to hold for the decoded value, and an empty "instancia" counts as a
  // missing one.
  const Case cases[] = {
      {"/_fechando?janela=main&instancia=a1", page, 204},
      {"/_fechando?janela=main&instancia=a1", {{"Host", host}, {"Origin", origin}}, 401},
      {"/_fechando?janela=main", page, 400},
      {"/_fechando?instancia=a1", page, 400},
      {"/_fechando?janela=main&instancia=", page, 400},
      {"/_fechando?janela=main&instancia=a%2Fb", page, 400},
      {"/_fechando?janela=..&instancia=a1", page, 400},
  };
  for (const auto& c : cases) {
    auto res = request(port, http::verb::post, c.target, c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
  }
  std::lock_guard lock(mutex);
  // One entry for seven requests: the refused ones must not reach the handler, whatever their
  // status was.
  const std::vector<std::pair<std::string, std::string>> want{{"main", "a1"}};
  EXPECT_EQ(leaving, want);
}

// The clock moves on through the test and is not set back, so each step asks for a fresh code and
// measures its lifetime from that moment.
TEST_F(BridgeFixture, ALaunchCodeWorksOnceAndOnlyWithinItsLifetime) {
  auto url = server->launch_url("index.html", "main");
  auto target = url.substr(url.find("/_inicio"));
  EXPECT_NE(url.find("http://" + host + "/_inicio?codigo="), std::string::npos);

  auto first = request(port, http::verb::get, target, {{"Host", host}});
  ASSERT_EQ(first.result_int(), 302u);
  // The label travels on in the redirect, which is how the page learns the window it was opened
  // in.
  EXPECT_EQ(first[http::field::location], "/index.html?janela=main");
  const std::string set_cookie(first[http::field::set_cookie]);
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_FALSE(has_cors_header(first));

  // The same target again, with the clock unmoved, so the refusal can come from nothing but the
  // code being spent.
  auto reused = request(port, http::verb::get, target, {{"Host", host}});
  EXPECT_EQ(reused.result_int(), 401u);
  EXPECT_EQ(reused.count(http::field::set_cookie), 0u);

  auto late_url = server->launch_url("index.html", "main");
  // One second past the lifetime is too late. Together with the next step, which moves the clock
  // by the exact lifetime and gets a 302, this fixes the limit as inclusive.
  clock.now += LaunchAuth::kCodeLifetime + 1s;
  auto late =
      request(port, http::verb::get, late_url.substr(late_url.find("/_inicio")), {{"Host", host}});
  EXPECT_EQ(late.result_int(), 401u);

  auto just_in_time_url = server->launch_url("index.html", "main");
  clock.now += LaunchAuth::kCodeLifetime;
  auto ok = request(port, http::verb::get,
                    just_in_time_url.substr(just_in_time_url.find("/_inicio")), {{"Host", host}});
  EXPECT_EQ(ok.result_int(), 302u);

  // A well-formed request with a code the server did not issue.
  auto forged = request(port, http::verb::get, "/_inicio?codigo=abc&pagina=index.html&janela=main",
                        {{"Host", host}});
  EXPECT_EQ(forged.result_int(), 401u);

  // The cookie works after the code is spent.
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_EQ(request(port, http::verb::get, "/", {{"Host", host}, {"Cookie", cookie}}).result_int(),
            200u);
}

// A window waits on its start address until it is sent on to its page: the browser names it by
// the window's title from its first moment, and the answer stays a refusal that sets nothing.
// Every other refused request says nothing beyond its status.
TEST_F(BridgeFixture, AWindowOnItsStartAddressIsNamedByItsTitleAlone) {
  // The path and query of a start address, which unlike a launch URL carries no code.
  const auto start = [this](const char* page, const char* label) {
    const auto url = server->start_url(page, label);
    return url.substr(url.find("/_inicio"));
  };
  // Spent on purpose for the window that has a title: the third case below shows that a used
  // launch address stays silent all the same.
  const auto spent = server->launch_url("indicador.html", "indicador");
  ASSERT_EQ(request(port, http::verb::get, spent.substr(spent.find("/_inicio")), {{"Host", host}})
                .result_int(),
            302u);
  struct Case {
    std::string target;
    const char* body;
  };
  // The title is given for a start address alone, and there '<', '>' and '&' come out as entities.
  // "main" has no title, so its body is empty; the spent code and the page asked for without a
  // cookie get an empty body although their label has a title.
  const Case cases[] = {
      {start("indicador.html", "indicador"),
       "<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>Sessão &lt;ativa&gt; "
       "&amp; cia</title></html>"},
      {start("index.html", "main"), ""},
      {spent.substr(spent.find("/_inicio")), ""},
      {"/indicador.html?janela=indicador", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = request(port, http::verb::get, c.target, {{"Host", host}});
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.count(http::field::set_cookie), 0u);
    EXPECT_EQ(res.count(http::field::location), 0u);
    // The named answer is the one refusal with a document in it, so it must declare its charset
    // and a policy that lets it load nothing.
    if (*c.body != '\0') {
      EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
      EXPECT_EQ(res["Content-Security-Policy"], "default-src 'none'");
    }
  }
}

TEST_F(BridgeFixture, ALaunchCodeCannotSteerTheRedirect) {
  // Each tail replaces the page and label of a valid launch address: a page that would lead to
  // another host, a label that decodes to CR LF and a header, a path step upwards, and no page at
  // all.
  for (const char* tail :
       {"&pagina=//evil.example&janela=main", "&pagina=index.html&janela=a%0d%0aX:1",
        "&pagina=..&janela=main", "&janela=main"}) {
    // A fresh code in every round, so that the refusal is due to the tail and not to a code spent
    // in the round before.
    auto url = server->launch_url("index.html", "main");
    auto target = url.substr(url.find("/_inicio"));
    // Keeps the path and the code, which stand before "&pagina", and puts the tail in place of the
    // rest.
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
  // The stored Brotli bytes go out unchanged, so the body equals the table's compressed form and
  // not the page's text.
  EXPECT_EQ(page.body(), small.compressed[0]);
  EXPECT_EQ(page[http::field::content_type], "text/html");
  const std::string csp(page["Content-Security-Policy"]);
  // The page may connect back to this very port over HTTP and WebSocket, which is why the policy
  // can only be finished once the port is known.
  EXPECT_NE(csp.find("connect-src " + origin + " ws://" + host), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("ipc:"), std::string::npos) << csp;
  EXPECT_FALSE(has_cors_header(page));

  // Without Accept-Encoding the same server sends plain bytes. The script carries no page policy,
  // and even the bridge's own Origin draws no CORS header.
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
  // A refused upgrade shows as an exception from the client's constructor. Each refusal varies one
  // argument, the cookie, the origin or the label, and the last line shows that the unvaried set
  // is accepted.
  EXPECT_THROW(WsClient(port, "", "main"), beast::system_error);
  EXPECT_THROW(WsClient(port, cookie, "main", std::string("http://evil.example")),
               beast::system_error);
  EXPECT_THROW(WsClient(port, cookie, ""), beast::system_error);
  EXPECT_THROW(WsClient(port, cookie, "..x"), beast::system_error);
  EXPECT_NO_THROW(WsClient(port, cookie, "main"));
}

TEST_F(BridgeFixture, CallsAnswerOverTheSocketAndEventsReachEveryPage) {
  const std::string cookie = login();
  // The command names pick the kind of answer: a JSON value, bytes, ready JSON text or a
  // rejection. std::get throws on a raw body, so a call over the socket has to arrive with a JSON
  // payload, even when the page sent no "args".
  on_invoke = [](IpcCall call) {
    EXPECT_EQ(call.window, "main");
    const auto& args = std::get<Json>(call.payload);
    if (call.command == "eco")
      call.resolver->resolve(args);
    else if (call.command == "bytes")
      call.resolver->resolve_bytes(std::string("\x00\x01\xff", 3));
    else if (call.command == "texto")
      call.resolver->resolve_json_text(R"({"z":1,"a":{"y":null,"b":[]}})");
    else
      call.resolver->reject(Json("command " + call.command + " not found"));
  };
  // Two connections under one label. Answers go to the connection that asked, so `b` has received
  // nothing before the broadcast below.
  WsClient a(port, cookie, "main"), b(port, cookie, "main");
  a.send(R"({"id":7,"cmd":"eco","args":{"x":[1,2]}})");
  EXPECT_EQ(Json::parse(a.receive()), Json::parse(R"({"id":7,"ok":{"x":[1,2]}})"));
  a.send(R"({"id":8,"cmd":"nada"})");
  EXPECT_EQ(Json::parse(a.receive()), Json::parse(R"({"id":8,"err":"command nada not found"})"));
  // The bytes 00 01 ff split into the six-bit groups 0, 0, 7 and 63, which base64 writes as
  // "AAH/".
  a.send(R"({"id":9,"cmd":"bytes","args":{}})");
  EXPECT_EQ(Json::parse(a.receive()), Json::parse(R"({"id":9,"bytes":"AAH/"})"));
  // A JSON text answer keeps its key order byte for byte.
  a.send(R"({"id":11,"cmd":"texto"})");
  // Compared as text and not as parsed JSON, since parsing would hide a change in key order.
  EXPECT_EQ(a.receive(), R"({"id":11,"ok":{"z":1,"a":{"y":null,"b":[]}}})");
  // Window operations share the id numbering and the answer form of calls but go to window_op, not
  // to on_invoke.
  a.send(R"({"id":10,"op":"janela.fechar"})");
  EXPECT_EQ(Json::parse(a.receive())["err"], "Command janela.fechar not allowed by ACL");

  server->send_to_all(event_frame("ox:servidor", Json{{"fase", "online"}}));
  for (auto* c : {&a, &b})
    EXPECT_EQ(Json::parse(c->receive()),
              Json::parse(R"({"event":"ox:servidor","payload":{"fase":"online"}})"));
  // No page has the label "indicador", so this frame must go nowhere. The next frame on `a` being
  // "ox:y" shows that it was not delivered to "main" either, as frames arrive in the order sent.
  server->send_to("indicador", event_frame("ox:x", nullptr));
  server->send_to("main", event_frame("ox:y", 1));
  EXPECT_EQ(Json::parse(a.receive())["event"], "ox:y");
}

TEST_F(BridgeFixture, RawBodiesTravelWithTheirHeadersAndRawAnswersComeBack) {
  const std::string cookie = login();
  on_invoke = [](IpcCall call) {
    // The content type decides which alternative the payload holds: octet-stream arrives as a
    // RawBody with its headers, application/json as parsed arguments.
    if (auto* raw = std::get_if<RawBody>(&call.payload)) {
      const auto* sessao = raw->header("x-ox-sessao");
      // The cookie is the page's secret towards the bridge, so it is held back from the headers
      // handed to a command.
      EXPECT_EQ(raw->header("cookie"), nullptr);
      call.resolver->resolve(Json{
          {"n", raw->bytes.size()}, {"sessao", sessao ? *sessao : ""}, {"janela", call.window}});
    } else if (call.command == "puxar") {
      call.resolver->resolve_bytes("bruto");
    } else if (call.command == "texto") {
      call.resolver->resolve_json_text(R"({"z":1,"a":2})");
    } else {
      call.resolver->reject(Json{{"codigo", "interno"}});
    }
  };
  // The length is given because the first byte is NUL; without it the string would be empty.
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

  // The arguments go in as JSON but the answer is bytes, so the response is labelled by what the
  // command returned and not by what was sent.
  auto pulled = request(port, http::verb::post, "/ipc/puxar",
                        {{"Host", host},
                         {"Origin", origin},
                         {"Cookie", cookie},
                         {"Content-Type", "application/json"}},
                        R"({"max":5})");
  ASSERT_EQ(pulled.result_int(), 200u);
  EXPECT_EQ(pulled[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(pulled.body(), "bruto");

  auto text = request(port, http::verb::post, "/ipc/texto",
                      {{"Host", host},
                       {"Origin", origin},
                       {"Cookie", cookie},
                       {"Content-Type", "application/json"}},
                      "{}");
  ASSERT_EQ(text.result_int(), 200u);
  EXPECT_EQ(text[http::field::content_type], "application/json");
  EXPECT_EQ(text.body(), R"({"z":1,"a":2})");

  auto failed = request(port, http::verb::post, "/ipc/outro",
                        {{"Host", host},
                         {"Origin", origin},
                         {"Cookie", cookie},
                         {"Content-Type", "application/json"}},
                        "{}");
  // 422 marks a rejection by the command itself, whose value is the body. It stays distinct from
  // the bridge's own bare refusals, 401 and 403.
  EXPECT_EQ(failed.result_int(), 422u);
  EXPECT_EQ(Json::parse(failed.body()), Json::parse(R"({"codigo":"interno"})"));
}

// The shell's log at every level while it lives, as "level text" lines. Made before any page
// connects: the bridge's thread logs only on what a page does.
class BridgeLogCapture {
 public:
  // The ring keeps the last 64 messages, so a test that logs more would lose the first ones. The
  // old level is saved before trace is set, and the pattern is in place before the sink can
  // receive anything.
  BridgeLogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), level_(logger().level()) {
    sink_->set_pattern("%l %v");
    logger().sinks().push_back(sink_);
    logger().set_level(spdlog::level::trace);
  }
  ~BridgeLogCapture() {
    // Takes out this sink by pointer and leaves the others, then restores the level, so later
    // tests log as before.
    auto& sinks = logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger().set_level(level_);
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    // The formatter ends each message with a line break; it is stripped so that lines compare with
    // plain strings.
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
  static spdlog::logger& logger() { return log::get("ondix_viewer::shell"); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// Every command a page calls, over its socket or as a raw call, is logged at debug level with its
// window, so that a call that never reached the program is told apart from one left unanswered;
// never its arguments or body, and a name that is not a plain one is not written out as it came.
TEST_F(BridgeFixture, EachCommandCalledIsLoggedByItsNameAloneAtDebugLevel) {
  const std::string cookie = login();
  // Every call is answered, and the test waits for each answer before it goes on. That fixes the
  // order of the log lines and ensures each is written before they are compared.
  on_invoke = [](IpcCall call) { call.resolver->resolve(nullptr); };
  BridgeLogCapture logs;
  WsClient page(port, cookie, "main");
  page.send(R"({"id":1,"cmd":"ox_conectar","args":{"alvo":"segredo-1"}})");
  EXPECT_EQ(Json::parse(page.receive())["id"], 1);
  // In the raw literal "\n" is two characters, which JSON decodes to a line break. Written as it
  // came, the name would start a false second log line. The call is still handed on and answered.
  page.send(R"({"id":2,"cmd":"ox_x\nfalso segredo-2","args":{}})");
  EXPECT_EQ(Json::parse(page.receive())["id"], 2);
  // A window operation is not a command, so it has no line in the expected log.
  page.send(R"({"id":3,"op":"janela.maximizar"})");
  EXPECT_EQ(Json::parse(page.receive())["id"], 3);
  const Headers raw{{"Host", host},
                    {"Origin", origin},
                    {"Cookie", cookie},
                    {"Content-Type", "application/octet-stream"},
                    {"x-ox-janela", "main"}};
  EXPECT_EQ(
      request(port, http::verb::post, "/ipc/ox_gravacao_bloco", raw, "segredo-3").result_int(),
      200u);
  // The window label is held to the same rule as the command name: "x y" is logged as invalid,
  // while the call itself succeeds.
  EXPECT_EQ(request(port, http::verb::post, "/ipc/ox_puxar",
                    {{"Host", host},
                     {"Origin", origin},
                     {"Cookie", cookie},
                     {"Content-Type", "application/json"},
                     {"x-ox-janela", "x y"}},
                    R"({"segredo":4})")
                .result_int(),
            200u);
  // Four lines for five messages. The comparison is exact and the capture is at trace level, so
  // any other line the shell logs meanwhile, or any argument written out, fails the test.
  const std::vector<std::string> want{
      "debug comando recebido janela=main comando=ox_conectar",
      "debug comando recebido janela=main comando=(nome inválido)",
      "debug comando recebido janela=main comando=ox_gravacao_bloco",
      "debug comando recebido janela=(nome inválido) comando=ox_puxar",
  };
  EXPECT_EQ(logs.lines(), want);
}

// A plain TCP connection to the bridge that writes bytes and reads whatever comes back, each wait
// bounded.
class RawConnection {
 public:
  // If socket() fails, fd_ is -1 and the connect fails too, so connected() reports both failures.
  explicit RawConnection(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool write(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as failure, which is enough for the short
    // request heads written here.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives until the server closes the connection or `limit` passes; nullopt when the
  // connection is still open then.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The time left is worked out anew in each round from one fixed deadline, so a server that
      // sends a little at a time cannot stretch the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The check for zero or less must come before poll, which takes a negative timeout as an
      // endless wait.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly end (0) and a reset (below 0) both count as closed. An empty string therefore
      // means closed without a byte of answer, while nullopt means still open.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A body past the bridge's limit reaches the command marked so, unread, and the page gets the
// command's own error instead of a reset connection.
TEST_F(BridgeFixture, ABodyPastTheLimitIsAnsweredWithTheCommandsError) {
  const std::string cookie = login();
  std::vector<std::string> seen;
  // Refused and accepted bodies go to the same command; it tells them apart by the presence of the
  // marker header, not by its value. The other headers, such as the recording id, still arrive
  // with a body that was dropped.
  on_invoke = [&seen](IpcCall call) {
    auto* raw = std::get_if<RawBody>(&call.payload);
    ASSERT_NE(raw, nullptr);
    const auto* id = raw->header("x-ox-gravacao");
    const bool too_large = raw->header(kBodyTooLargeHeader) != nullptr;
    // Builds for example "ox_gravacao_bloco too large 0 7": command, marker, bytes received, id.
    seen.push_back(call.command + (too_large ? " too large " : " ") +
                   std::to_string(raw->bytes.size()) + " " + (id ? *id : ""));
    if (too_large)
      call.resolver->reject(Json{{"codigo", "invalido"}});
    else
      call.resolver->resolve(nullptr);
  };
  const Headers headers{{"Host", host},
                        {"Origin", origin},
                        {"Cookie", cookie},
                        {"Content-Type", "application/octet-stream"},
                        {"x-ox-gravacao", "7"}};
  constexpr std::size_t kLimit = kMaxRawBody;
  // One byte over the limit is refused and exactly the limit, further down, is accepted, so the
  // limit is inclusive.
  auto over = request(port, http::verb::post, "/ipc/ox_gravacao_bloco", headers,
                      std::string(kLimit + 1, 'x'));
  EXPECT_EQ(over.result_int(), 422u);
  EXPECT_EQ(Json::parse(over.body()), Json::parse(R"({"codigo":"invalido"})"));
  // The body was left unread, so the connection cannot carry another request: the remaining bytes
  // would be taken for its head.
  EXPECT_FALSE(over.keep_alive());
  auto at =
      request(port, http::verb::post, "/ipc/ox_gravacao_bloco", headers, std::string(kLimit, 'x'));
  EXPECT_EQ(at.result_int(), 200u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"ox_gravacao_bloco too large 0 7",
                                            "ox_gravacao_bloco " + std::to_string(kLimit) + " 7"}));
}

TEST_F(BridgeFixture, ARequestWithoutTheSecretIsRefusedBeforeItsBodyIsRead) {
  bool invoked = false;
  on_invoke = [&](IpcCall) { invoked = true; };
  // Once with no cookie and once with a wrong one: both have to be refused on the head alone.
  for (const char* cookie : {"", "Cookie: ox_sessao=00\r\n"}) {
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    // 30 MiB announced, none sent: the answer comes at once, and the connection ends.
    ASSERT_TRUE(c.write(
        "POST /ipc/ox_arquivo_blocos HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n" +
        cookie + "Content-Type: application/octet-stream\r\nContent-Length: 31457280\r\n\r\n"));
    // A server that waited for the announced 31457280 bytes would still hold the connection open
    // after ten seconds, which read_to_end reports as nullopt.
    auto answer = c.read_to_end(10s);
    ASSERT_TRUE(answer) << "the server waited for the body";
    // rfind with position 0 looks at the start of the answer alone, so this tests for a prefix.
    EXPECT_EQ(answer->rfind("HTTP/1.1 401", 0), 0u) << *answer;
  }
  std::lock_guard lock(mutex);
  EXPECT_FALSE(invoked);
}

class BridgeLimitsFixture : public BridgeFixture {
 protected:
  // Set in the constructor because SetUp, which runs after it, hands the limits to the server. The
  // small values let six connections pass the bound and keep the wait for the timeout short.
  BridgeLimitsFixture() {
    limits.untrusted = 4;
    limits.first_request = 200ms;
  }
};

TEST_F(BridgeLimitsFixture, ConnectionsWithoutTheSecretAreFewAndShortLived) {
  const std::string cookie = login();
  WsClient page(port, cookie, "main");  // a page's connection is never counted among them
  // Past the bound, the oldest idle connections are closed to make room.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // With a bound of four, the fifth connection pushes out idle[0] and the sixth idle[1]. That
  // leaves idle[2] to idle[5] for the 200 ms timeout.
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Expecting an empty string, and not just any value, requires that the connection was closed and
  // that nothing was sent on it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(idle[i]->read_to_end(10s), std::string()) << i;
  // The rest go once the wait for a first request has passed.
  for (int i = 2; i < 6; ++i) EXPECT_EQ(idle[i]->read_to_end(10s), std::string()) << i;
  // A page with the secret is served all along.
  auto res = request(port, http::verb::get, "/index.html", {{"Host", host}, {"Cookie", cookie}});
  EXPECT_EQ(res.result_int(), 200u);
  auto again = request(port, http::verb::get, "/index.html", {{"Host", host}, {"Cookie", cookie}});
  EXPECT_EQ(again.result_int(), 200u);
}

// Out of descriptors, the bridge keeps accepting (shedding connections without the secret) and a
// request with the secret on a fresh connection is still answered. The flood comes from a child
// process, which has its own descriptor table.
TEST_F(BridgeFixture, RunningOutOfDescriptorsStillServesTheSecret) {
  const std::string cookie = login();
  std::vector<int> flood;
  // The loop thread may hold the allocator's lock at the moment of the fork, and in the child
  // nobody would release it. Hence the space is reserved here and the request text is built before
  // the fork as well.
  flood.reserve(300);  // nothing is allocated in the forked child
  // `go` holds the child back until this process has lowered its own limit; `verdict` brings back
  // 'y' or 'n' for the request made with the secret.
  int go[2], verdict[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(verdict, O_CLOEXEC), 0);
  const std::string asked = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                            "\r\nConnection: close\r\n\r\n";
  const pid_t child = fork();
  if (child == 0) {
    char c;
    // Each failing step has its own exit code. The message at the end prints the raw wait status,
    // which holds the code in its second byte: code 5 shows as 1280.
    if (::read(go[0], &c, 1) != 1) _exit(2);
    // The child raises its limit for itself; the low one set later in the parent does not apply to
    // it.
    rlimit roomy{1024, 1024};
    setrlimit(RLIMIT_NOFILE, &roomy);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 300 is well past both the default bound of 64 connections without the secret and the few
    // descriptors the server has to spare. A failed connect ends the flood early without failing
    // the test.
    for (int i = 0; i < 300; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      flood.push_back(fd);
    }
    // Made after the flood and with the flood still held open, so the server has to find a
    // descriptor for it by shedding others.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    if (::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(asked.size()))
      _exit(4);
    char buf[16] = {};
    pollfd p{fd, POLLIN, 0};
    // Twelve bytes are the length of "HTTP/1.1 200", enough to judge the status without reading
    // the page.
    if (::poll(&p, 1, 20000) != 1 || ::recv(fd, buf, 12, 0) != 12) _exit(5);
    const char ok = std::string_view(buf, 12) == "HTTP/1.1 200" ? 'y' : 'n';
    if (::write(verdict[1], &ok, 1) != 1) _exit(6);
    // _exit leaves out the exit handlers and stream flushing that the child inherited from the
    // test program.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // This process keeps only a few descriptors to spare from here on.
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  // The limit bounds descriptor numbers, not how many are open, so it is set from the highest
  // number in use. If that is 20, the limit becomes 28 and 27 is the last number that can be given
  // out.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  // The hard limit is kept, since otherwise the soft one could not be raised again afterwards.
  rlimit tight{static_cast<rlim_t>(highest + 8), before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The flood starts only now, with the tight limit in force.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  char seen = 0;
  pollfd p{verdict[0], POLLIN, 0};
  // This process holds the write end too, so a child that fails early gives no end of file; the 30
  // s bound ends the wait instead. It is longer than the child's own 20 s wait for its answer.
  const bool answered = ::poll(&p, 1, 30000) == 1 && ::read(verdict[0], &seen, 1) == 1;
  // Restored before the checks, so a failure cannot leave the rest of the test program short of
  // descriptors.
  setrlimit(RLIMIT_NOFILE, &before);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(answered) << "child status " << status;
  EXPECT_EQ(seen, 'y');
  for (int fd : {go[0], go[1], verdict[0], verdict[1]}) ::close(fd);
}

// Another user of the machine can read the launch URL in the browser's command line; its
// process is closed on before its request is read, so the code stays good for the browser.
TEST_F(BridgeFixture, AnotherUsersConnectionIsClosedUnreadAndCannotSpendTheCode) {
  // Only root may change to another user, so elsewhere the test is skipped and not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto url = server->launch_url("index.html", "main");
  const std::string asked = "GET " + url.substr(url.find("/_inicio")) +
                            " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  const pid_t child = fork();
  // The group is changed before the user, because after giving up root the process may no longer
  // change its group.
  if (child == 0) {
    // 'a': answered; 'c': closed without an answer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    (void)::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL);
    // The result of the send is ignored, as the server may already have closed. What counts is the
    // read: data means answered, while an end of file or a reset means closed.
    char buf[16];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) _exit(4);
    _exit(::recv(fd, buf, sizeof buf, 0) > 0 ? 'a' : 'c');
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 'c');
  // The browser, the program's own user, still trades the code for the cookie.
  auto res = request(port, http::verb::get, url.substr(url.find("/_inicio")), {{"Host", host}});
  EXPECT_EQ(res.result_int(), 302u);
}

// Another user holds thousands of connections to the bridge and opens and closes more in a
// loop: the program's own pages still get new connections answered at once.
TEST_F(BridgeFixture, AnotherUsersConnectionFloodDoesNotStallThePages) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string cookie = login();
  // The child writes one byte here once its connections are held, so the measurement starts under
  // full load.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Raised while still root, since raising the hard limit is no longer allowed after the change
    // of user.
    rlimit roomy{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &roomy);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Held open: each stays listed among the system's sockets.
    for (int i = 0; i < 3000; ++i) {
      // The descriptors are not kept in a list: they stay open until the child is killed.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    }
    if (::write(ready[1], "r", 1) != 1) _exit(3);
    // Closed with a reset, so that no closed socket lingers on the machine.
    const linger reset{1, 0};
    // Ends by the parent's SIGKILL alone, so the parent must get there on every path.
    for (;;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) continue;
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(fd);
    }
  }
  ASSERT_GT(child, 0);
  char c = 0;
  pollfd rp{ready[0], POLLIN, 0};
  // False when the child failed or took over a minute. The requests are then skipped, but the
  // child is still killed and reaped before the test fails.
  const bool flooding = ::poll(&rp, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1;
  // Ten page requests on fresh connections, each answered within two seconds.
  const std::string asked = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                            "\r\nConnection: close\r\n\r\n";
  std::vector<std::string> late;
  for (int i = 0; flooding && i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound{2, 0};  // for the connect too: a full backlog would hold it for minutes
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // Each step runs only if the one before succeeded, so a failed socket or connect falls through
    // to the close and is listed as unanswered.
    bool answered =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(asked.size());
    char buf[12] = {};
    pollfd p{fd, POLLIN, 0};
    // MSG_WAITALL gathers the twelve bytes even if they arrive in pieces.
    answered = answered && ::poll(&p, 1, 2000) == 1 &&
               ::recv(fd, buf, sizeof buf, MSG_WAITALL) == 12 &&
               std::string_view(buf, 12) == "HTTP/1.1 200";
    if (fd >= 0) ::close(fd);
    const auto took = std::chrono::steady_clock::now() - start;
    // Connecting and polling may each take up to two seconds, so the total is checked as well: 1.5
    // s for each gives an answer, but after 3 s, and counts as late.
    if (!answered || took > 2s)
      late.push_back(
          std::to_string(i) + ": " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
          " ms" + (answered ? "" : ", unanswered"));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : ready) ::close(fd);
  // Checked after the clean-up, because a failed ASSERT returns at once and would leave the child
  // flooding.
  ASSERT_TRUE(flooding);
  EXPECT_TRUE(late.empty()) << ::testing::PrintToString(late);
}

}  // namespace
}  // namespace ondix::shell
