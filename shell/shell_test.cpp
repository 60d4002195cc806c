#include "shell/shell.h"

#include "core/base/descriptor_listing.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "shell/testing/bridge_client.h"
#include "shell/testing/fake_window_launcher.h"

namespace ondix::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = WindowEvent::Kind;

// A shell running on its own thread (standing in for the main thread), with a fake launcher and
// a recorded stream of window events.
class ShellFixture : public ::testing::Test {
 protected:
  void start(
      std::function<void(const std::string&, const WindowEvent&, CloseControl&)> react = nullptr) {
    Shell::Config cfg;
    cfg.assets = small.table();
    cfg.version = "0.2.11";
    cfg.close_grace = 50ms;
    shell = std::make_unique<Shell>(cfg, std::make_unique<FakeWindowLauncher>(launcher));
    if (pipe_handler) shell->set_debugging_pipe_handler(pipe_handler);
    shell->set_setup_hook([this]() -> std::optional<std::string> {
      return shell->open_window(
          {"main", "index.html", "Ondix Viewer (teste)", 880, 640, 720, 480, "/tmp/wv"});
    });
    shell->set_window_event_hook(
        [this, react](const std::string& label, const WindowEvent& ev, CloseControl& cc) {
          if (react) react(label, ev, cc);
          std::lock_guard lock(mutex);
          events.push_back({label, ev.kind});
          changed.notify_all();
        });
    shell->set_run_event_handler([this](const RunEvent& ev) {
      std::lock_guard lock(mutex);
      exit_seen = ev.kind == RunEvent::Kind::exit;
    });
    result = std::async(std::launch::async, [this] { return shell->run(); });
  }
  void TearDown() override {
    if (!shell) return;
    shell->exit(0);
    result.wait_for(10s);
  }

  // Follows the n-th launch URL a browser was sent to, like the browser would; returns the cookie
  // and the port.
  std::pair<std::string, std::uint16_t> open_page(std::size_t n) {
    auto url = launcher->wait_navigation(n);
    EXPECT_TRUE(url);
    return follow(url.value_or(""));
  }
  std::pair<std::string, std::uint16_t> follow(const std::string& url) {
    const auto host_start = url.find("127.0.0.1:");
    if (host_start == std::string::npos) {
      ADD_FAILURE() << "sem endereço: " << url;
      return {};
    }
    const auto path_start = url.find('/', host_start);
    const auto port = static_cast<std::uint16_t>(
        std::stoi(url.substr(host_start + 10, path_start - host_start - 10)));
    auto res = request(port, http::verb::get, url.substr(path_start),
                       {{"Host", "127.0.0.1:" + std::to_string(port)}});
    std::string cookie(res[http::field::set_cookie]);
    return {cookie.substr(0, cookie.find(';')), port};
  }

  bool wait_events(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }

  SmallTable small;
  DevToolsPipeHandler pipe_handler;  // set before `start`: handed each browser's connection
  std::shared_ptr<FakeWindowLauncher::State> launcher =
      std::make_shared<FakeWindowLauncher::State>();
  std::unique_ptr<Shell> shell;
  std::future<std::variant<int, std::string>> result;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Kind>> events;
  bool exit_seen = false;
};

TEST_F(ShellFixture, TheMainWindowStartsAsABrowserAppWindowOnItsPage) {
  std::promise<std::shared_ptr<DevToolsPipe>> handed;
  pipe_handler = [&](pid_t pid, std::shared_ptr<DevToolsPipe> browser) {
    EXPECT_EQ(pid, 1001);
    handed.set_value(std::move(browser));
  };
  start();
  auto launch_req = launcher->wait_launch(1);
  ASSERT_TRUE(launch_req);
  // The start address carries no code: the window is sent on to its page over the browser's
  // DevTools connection.
  EXPECT_TRUE(launch_req->url.starts_with("http://127.0.0.1:")) << launch_req->url;
  EXPECT_TRUE(launch_req->url.ends_with("/_inicio?pagina=index.html&janela=main"))
      << launch_req->url;
  EXPECT_EQ(launch_req->width, 880);
  EXPECT_EQ(launch_req->height, 640);
  EXPECT_EQ(launch_req->data_dir, std::filesystem::path("/tmp/wv"));
  auto args = chromium_arguments(*launch_req, true);
  EXPECT_EQ(args.front(), "--app=" + launch_req->url);
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-sandbox"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--disable-background-networking"), args.end());
  // One --disable-features (a second one would replace the first). The on-device model service
  // the windows never use is kept from starting: the features older browsers need for that, and
  // the machine's rating given up front for the browsers that rate it regardless.
  EXPECT_EQ(
      std::count_if(args.begin(), args.end(),
                    [](const std::string& a) { return a.starts_with("--disable-features="); }),
      1);
  const auto disabled = std::find_if(args.begin(), args.end(), [](const std::string& a) {
    return a.starts_with("--disable-features=");
  });
  ASSERT_NE(disabled, args.end());
  for (const char* feature :
       {"OptimizationHints", "OptimizationGuideOnDeviceModel", "LogOnDeviceMetricsOnStartup"}) {
    std::string list = "," + disabled->substr(std::strlen("--disable-features=")) + ",";
    EXPECT_NE(list.find(std::string(",") + feature + ","), std::string::npos) << feature;
  }
  EXPECT_NE(std::find(args.begin(), args.end(), "--optimization-guide-performance-class=9"),
            args.end());
  auto user = chromium_arguments(*launch_req, false);
  EXPECT_EQ(std::find(user.begin(), user.end(), "--no-sandbox"), user.end());
  // The bar that warns of the missing sandbox is kept off root's windows, and only there.
  EXPECT_NE(std::find(args.begin(), args.end(), "--test-type"), args.end());
  EXPECT_EQ(std::find(user.begin(), user.end(), "--test-type"), user.end());
  // The shell's own DevTools connection goes with every launch; without one there is no pipe.
  ASSERT_TRUE(launch_req->debugging_pipe);
  EXPECT_NE(std::find(args.begin(), args.end(), "--remote-debugging-pipe"), args.end());
  launch_req->debugging_pipe = nullptr;
  auto plain = chromium_arguments(*launch_req, false);
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "--remote-debugging-pipe"), plain.end());
  for (const auto& a : args) EXPECT_FALSE(a.starts_with("--window-position")) << a;
  // The application's handler gets the same connection: its commands reach that browser.
  auto browser = handed.get_future();
  ASSERT_EQ(browser.wait_for(10s), std::future_status::ready);
  browser.get()->call("Browser.setPermission", Json::object());
  const auto command = launcher->wait_command("Browser.setPermission");
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["browser"], 1);
}

TEST_F(ShellFixture, AWindowWithAPositionAsksTheBrowserToOpenItThere) {
  start();
  ASSERT_TRUE(launcher->wait_launch(1));
  WindowOptions opt{"indicador", "indicador.html", "t", 360, 240, 0, 0, {}};
  opt.position = WindowPosition{-1280, 16};
  ASSERT_FALSE(shell->open_window(opt));
  auto launch_req = launcher->wait_launch(2);
  ASSERT_TRUE(launch_req);
  EXPECT_EQ(launch_req->position, (WindowPosition{-1280, 16}));
  auto args = chromium_arguments(*launch_req, false);
  EXPECT_NE(std::find(args.begin(), args.end(), "--window-position=-1280,16"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--window-size=360,240"), args.end());
}

TEST_F(ShellFixture, ClosingTheLastWindowEndsTheLoop) {
  start();
  auto [cookie, port] = open_page(1);
  {
    WsClient page(port, cookie, "main");
    EXPECT_EQ(Json::parse(page.receive()),
              Json::parse(R"j({"janela":"titulo","titulo":"Ondix Viewer (teste)"})j"));
    page.send(R"({"janela":"foco"})");
    page.send(R"({"janela":"movida","x":10,"y":20})");
    ASSERT_TRUE(wait_events(2));
    EXPECT_TRUE(shell->is_visible("main"));
    page.send(R"({"janela":"fechando"})");  // what the page says as it is unloaded
    page.close();
  }
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto r = result.get();
  EXPECT_EQ(std::get<int>(r), 0);
  const std::vector<std::pair<std::string, Kind>> want{{"main", Kind::focused},
                                                       {"main", Kind::moved},
                                                       {"main", Kind::close_requested},
                                                       {"main", Kind::destroyed}};
  EXPECT_EQ(events, want);
  EXPECT_TRUE(exit_seen);
  shell.reset();
}

TEST_F(ShellFixture, AReloadWithinTheGraceIsNotAClose) {
  start();
  auto [cookie, port] = open_page(1);
  {
    WsClient first(port, cookie, "main");
    first.receive();
    first.send(R"({"janela":"fechando"})");
    first.close();
  }
  WsClient second(port, cookie, "main");
  second.receive();
  std::this_thread::yield();
  // The close grace has passed by the time an exit request is answered after one more round trip.
  second.send(R"({"janela":"foco"})");
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events.front().second, Kind::focused);
  EXPECT_TRUE(shell->has_window("main"));
}

TEST_F(ShellFixture, ARefusedCloseKeepsTheWindowToBeShownAgain) {
  start([](const std::string&, const WindowEvent& ev, CloseControl& cc) {
    if (ev.kind == Kind::close_requested) cc.prevent_close();
  });
  auto [cookie, port] = open_page(1);
  {
    WsClient page(port, cookie, "main");
    page.receive();
    page.send(R"({"janela":"fechando"})");
    page.close();
  }
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events[0].second, Kind::close_requested);
  EXPECT_EQ(events[1].second, Kind::destroyed);
  EXPECT_TRUE(shell->has_window("main"));
  EXPECT_FALSE(shell->is_visible("main"));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

  EXPECT_FALSE(shell->show("main"));
  auto again = launcher->wait_launch(2);
  ASSERT_TRUE(again);
  EXPECT_NE(again->url.find("janela=main"), std::string::npos);
}

// An event for a window that is being opened again (closed to the tray, then shown) waits for
// its new page; a window that is there gets it at once.
TEST_F(ShellFixture, AnEventForAWindowBeingOpenedAgainWaitsForItsPage) {
  start([](const std::string&, const WindowEvent& ev, CloseControl& cc) {
    if (ev.kind == Kind::close_requested) cc.prevent_close();
  });
  auto [cookie, port] = open_page(1);
  {
    WsClient page(port, cookie, "main");
    page.receive();  // the title
    EXPECT_FALSE(shell->emit_when_open("main", "ox:um", 1));
    EXPECT_EQ(Json::parse(page.receive()), Json::parse(R"({"event":"ox:um","payload":1})"));
    page.send(R"({"janela":"fechando"})");
    page.close();
  }
  ASSERT_TRUE(wait_events(2));
  EXPECT_FALSE(shell->show("main"));
  EXPECT_FALSE(shell->emit_when_open("main", "ox:abrir-sobre", nullptr));
  auto [again_cookie, again_port] = open_page(2);
  WsClient again(again_port, again_cookie, "main");
  again.receive();  // the title
  EXPECT_EQ(Json::parse(again.receive()),
            Json::parse(R"({"event":"ox:abrir-sobre","payload":null})"));
  EXPECT_TRUE(shell->emit_when_open("nenhuma", "ox:abrir-sobre", nullptr));
}

TEST_F(ShellFixture, HideAsksThePageToCloseAndRaisesNoCloseEvent) {
  start();
  auto [cookie, port] = open_page(1);
  WsClient page(port, cookie, "main");
  page.receive();
  EXPECT_FALSE(shell->hide("main"));
  EXPECT_EQ(Json::parse(page.receive()), Json::parse(R"({"janela":"fechar"})"));
  page.close();
  EXPECT_FALSE(shell->is_visible("main"));
  EXPECT_TRUE(shell->has_window("main"));
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(events.empty());
}

TEST_F(ShellFixture, ShowingAWindowThatIsStillClosingOpensItAgain) {
  start();
  auto [cookie, port] = open_page(1);
  WsClient page(port, cookie, "main");
  page.receive();
  EXPECT_FALSE(shell->hide("main"));
  EXPECT_FALSE(shell->show("main"));
  page.close();
  auto again = launcher->wait_launch(2);
  ASSERT_TRUE(again);
  EXPECT_NE(again->url.find("janela=main"), std::string::npos);
}

TEST_F(ShellFixture, ABrowserThatFailsBeforeItsPageConnectsLosesTheWindow) {
  start();
  ASSERT_TRUE(launcher->wait_launch(1));
  WindowLauncher::ExitCallback cb;
  {
    std::lock_guard lock(launcher->mutex);
    cb = launcher->on_exit;
  }
  cb(1001, 0);  // a hand-off to a running browser: nothing happens
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  cb(1001, 1 << 8);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // Nothing could be shown: that is a failure, not a user's close.
  EXPECT_EQ(std::get<int>(result.get()), Shell::kNoWindowStatus);
  EXPECT_TRUE(exit_seen);
  shell.reset();
}

TEST_F(ShellFixture, ALostConnectionIsNotAClose) {
  start();
  auto [cookie, port] = open_page(1);
  // The renderer crashed or the socket dropped: no notice came before the connection went.
  {
    WsClient page(port, cookie, "main");
    page.receive();
    page.close();
  }
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);  // six close graces
  EXPECT_TRUE(shell->has_window("main"));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty());
  }
  // The page comes back and is served as before; then it is lost again.
  {
    WsClient again(port, cookie, "main");
    EXPECT_EQ(Json::parse(again.receive())["janela"], "titulo");
    again.send(R"({"janela":"foco"})");
    ASSERT_TRUE(wait_events(1));
    again.close();
  }
  // Only when the browser itself ends is the lost window gone.
  WindowLauncher::ExitCallback cb;
  {
    std::lock_guard lock(launcher->mutex);
    cb = launcher->on_exit;
  }
  cb(1001, SIGKILL);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(std::get<int>(result.get()), 0);
  const std::vector<std::pair<std::string, Kind>> want{
      {"main", Kind::focused}, {"main", Kind::close_requested}, {"main", Kind::destroyed}};
  EXPECT_EQ(events, want);
  shell.reset();
}

// A page lost for good while its browser runs on (its renderer crashed) leaves the window to be
// opened anew when it is asked for again, rather than taken for shown.
TEST_F(ShellFixture, ShowingAWindowWhosePageWasLostOpensItAnew) {
  start();
  auto [cookie, port] = open_page(1);
  {
    WsClient page(port, cookie, "main");
    page.receive();
    page.close();
  }
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  ASSERT_FALSE(shell->show("main"));
  auto [again_cookie, again_port] = open_page(2);
  WsClient again(again_port, again_cookie, "main");
  EXPECT_EQ(Json::parse(again.receive())["janela"], "titulo");
  std::lock_guard lock(mutex);
  EXPECT_TRUE(events.empty());
}

// The leaving notice a page posts as it is unloaded, apart from its connection.
Response post_leaving(std::uint16_t port, const std::string& cookie, const std::string& instance) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return request(port, http::verb::post, "/_fechando?janela=main&instancia=" + instance,
                 {{"Host", host}, {"Origin", "http://" + host}, {"Cookie", cookie}});
}

// A page torn down at once may lose the message it sent on its connection as it went: its
// leaving notice alone closes the window, whether it comes before the connection ends or after
// the connection was taken for lost.
class LeavingNotice : public ShellFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(LeavingNotice, ClosesTheWindowWhicheverComesFirst) {
  const bool notice_first = GetParam();
  start();
  auto [cookie, port] = open_page(1);
  {
    WsClient page(port, cookie, "main", std::nullopt, "a1");
    page.receive();  // the title
    if (notice_first) {
      EXPECT_EQ(post_leaving(port, cookie, "a1").result_int(), 204u);
    }
    page.close();
  }
  if (!notice_first) {
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);  // waiting for the page
    EXPECT_EQ(post_leaving(port, cookie, "a1").result_int(), 204u);
  }
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(std::get<int>(result.get()), 0);
  const std::vector<std::pair<std::string, Kind>> want{{"main", Kind::close_requested},
                                                       {"main", Kind::destroyed}};
  EXPECT_EQ(events, want);
  shell.reset();
}

INSTANTIATE_TEST_SUITE_P(Shell, LeavingNotice, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BeforeTheLoss" : "AfterIt"; });

// After a reload, the notice of the page that was there before says nothing of the new one.
TEST_F(ShellFixture, TheLeavingNoticeOfAnEarlierLoadOfThePageIsNotAClose) {
  start();
  auto [cookie, port] = open_page(1);
  {
    WsClient first(port, cookie, "main", std::nullopt, "a1");
    first.receive();
    first.close();
  }
  {
    WsClient second(port, cookie, "main", std::nullopt, "b2");
    second.receive();
    EXPECT_EQ(post_leaving(port, cookie, "a1").result_int(), 204u);
    second.close();
  }
  EXPECT_EQ(post_leaving(port, cookie, "a1").result_int(), 204u);
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(shell->has_window("main"));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty());
  }
  // The notice of the load that was lost last ends the wait.
  EXPECT_EQ(post_leaving(port, cookie, "b2").result_int(), 204u);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(std::get<int>(result.get()), 0);
  shell.reset();
}

// A page that closes its own window (the indicator's OK, or its closing by itself a while after
// the session) asks the program first; the window is then closed and forgotten even though the
// page is torn down before any notice of its unloading leaves, so the next one opens anew; and one
// asked for again while it closes opens again once it is gone.
class PageClosingItself : public ShellFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(PageClosingItself, TheWindowGoesAndOpensAnewWhenAskedFor) {
  const bool shown_while_closing = GetParam();
  start();
  auto [cookie, port] = open_page(1);
  WsClient main_page(port, cookie, "main");
  main_page.receive();  // the title
  ASSERT_FALSE(shell->open_window({"indicador", "indicador.html", "t", 360, 240, 0, 0, "/tmp/wv"}));
  auto [ind_cookie, ind_port] = open_page(2);
  {
    WsClient page(ind_port, ind_cookie, "indicador");
    page.receive();  // the title
    page.send(R"({"id":1,"op":"janela.fechar"})");
    EXPECT_EQ(Json::parse(page.receive())["id"], 1);
    if (shown_while_closing) {
      ASSERT_FALSE(shell->show("indicador"));
    }
    page.close();  // torn down with no notice
  }
  if (shown_while_closing) {
    EXPECT_TRUE(launcher->wait_navigation(3));
    EXPECT_TRUE(shell->has_window("indicador"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_TRUE(wait_events(1));
  {
    std::lock_guard lock(mutex);
    const std::vector<std::pair<std::string, Kind>> want{{"indicador", Kind::destroyed}};
    EXPECT_EQ(events, want);
  }
  EXPECT_FALSE(shell->has_window("indicador"));
  ASSERT_FALSE(shell->open_window({"indicador", "indicador.html", "t", 360, 240, 0, 0, "/tmp/wv"}));
  EXPECT_TRUE(launcher->wait_navigation(3));
}

INSTANTIATE_TEST_SUITE_P(Shell, PageClosingItself, ::testing::Bool(), [](const auto& info) {
  return info.param ? "ShownAgainWhileItCloses" : "LeftAlone";
});

TEST_F(ShellFixture, ASetupErrorStopsStartUp) {
  launcher->fail_with = "sem navegador";
  start();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(std::get<std::string>(result.get()), "sem navegador");
  shell.reset();
}

// The launch code goes over the browser's DevTools connection: to the page target the browser
// announces, on a session of its own. Once the window shows its page, the entry it had before (the
// launch address without a code, refused) leaves its history, so going back cannot land there,
// and the shell lets go of the page.
TEST_F(ShellFixture, TheCodeGoesToTheAnnouncedPageAndItsHistoryIsClearedOnceThePageIsThere) {
  start();
  auto launch_req = launcher->wait_launch(1);
  ASSERT_TRUE(launch_req);
  const auto url = launcher->wait_navigation(1);
  ASSERT_TRUE(url) << "no code came over the connection";
  auto [cookie, port] = follow(*url);
  EXPECT_NE(cookie.find("ox_sessao="), std::string::npos);
  const auto attach = launcher->wait_command("Target.attachToTarget");
  ASSERT_TRUE(attach);
  EXPECT_EQ((*attach)["params"]["targetId"], FakeBrowserEnd::kPageTarget);
  EXPECT_EQ((*attach)["params"]["flatten"], true);
  const auto navigate = launcher->wait_command("Page.navigate");
  ASSERT_TRUE(navigate);
  EXPECT_EQ((*navigate)["sessionId"], "sessao-pagina");
  {
    std::lock_guard lock(launcher->mutex);
    for (const auto& c : launcher->commands)
      EXPECT_NE(c.value("method", ""), "Page.resetNavigationHistory") << "before the page is there";
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  launcher->browsers.at(0)->send(FakeBrowserEnd::page_event(
      "Target.targetInfoChanged", FakeBrowserEnd::kPageTarget, origin + "/index.html?janela=main"));
  const auto reset = launcher->wait_command("Page.resetNavigationHistory");
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["sessionId"], "sessao-pagina");
  const auto detach = launcher->wait_command("Target.detachFromTarget");
  ASSERT_TRUE(detach);
  EXPECT_EQ((*detach)["params"]["sessionId"], "sessao-pagina");
}

// A browser started with the data folder of one already running hands its window to that one and
// ends: the window shows up on the running browser's connection and gets its code there. A page
// showing the launch address of a window that does not wait for its page (open already) gets
// none.
TEST_F(ShellFixture, AWindowHandedToTheRunningBrowserGetsItsCodeThereAndOnlyAWaitingWindowGetsOne) {
  start();
  ASSERT_TRUE(launcher->wait_navigation(1));
  auto [cookie, port] = follow(*launcher->wait_navigation(1));
  WsClient page(port, cookie, "main");
  page.receive();  // the title: the window is open
  {
    std::lock_guard lock(launcher->mutex);
    launcher->handed_over = true;
  }
  ASSERT_FALSE(shell->open_window({"indicador", "indicador.html", "t", 360, 240, 0, 0, "/tmp/wv"}));
  const auto handed = launcher->wait_launch(2);
  ASSERT_TRUE(handed);
  const auto main_start = launcher->wait_launch(1)->url;
  auto& running = *launcher->browsers.at(0);
  running.send(FakeBrowserEnd::page_event("Target.targetCreated", "outra", main_start));
  running.send(FakeBrowserEnd::page_event("Target.targetCreated", "indicador", handed->url));
  const auto url = launcher->wait_navigation(2);
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("codigo="), std::string::npos);
  EXPECT_NE(url->find("&pagina=indicador.html&janela=indicador"), std::string::npos) << *url;
  // The running browser gives the window it takes its own size: the window is given its own.
  const auto bounds = launcher->wait_command("Browser.setWindowBounds");
  ASSERT_TRUE(bounds);
  EXPECT_EQ((*bounds)["params"],
            Json::parse(R"({"windowId":7,"bounds":{"width":360,"height":240}})"));
  const auto asked = launcher->wait_command("Browser.getWindowForTarget", 2);
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["params"]["targetId"], "indicador");
  std::lock_guard lock(launcher->mutex);
  for (const auto& c : launcher->commands)
    EXPECT_NE(c.value("params", Json::object()).value("targetId", ""), "outra") << c.dump();
  EXPECT_EQ(launcher->navigations.size(), 2u);
}

// Once its page is there, a window taken by the running browser is given its own size again
// where the browser changed it back: to the size it had when it was announced, or away from its
// own size that it had then (a browser that shows the window only after its page came can give it
// the size of its other windows). A size that someone else chose meanwhile, and a maximized
// window, are left alone.
struct SizeOnArrivalCase {
  const char* name;
  int announced_width, announced_height;  // the window's size when it was announced
  Json at_arrival;                        // its bounds once its page is there
  bool sized_again;
  friend void PrintTo(const SizeOnArrivalCase& c, std::ostream* os) { *os << c.name; }
};

class SizeOnArrival : public ShellFixture,
                      public ::testing::WithParamInterface<SizeOnArrivalCase> {};

Json window_bounds(int width, int height, const char* state = "normal") {
  return {{"left", 0}, {"top", 0}, {"width", width}, {"height", height}, {"windowState", state}};
}

TEST_P(SizeOnArrival, TheWindowIsSizedAgainOnlyWhereTheBrowserChangedItBack) {
  const auto& c = GetParam();
  start();
  auto [cookie, port] = follow(*launcher->wait_navigation(1));
  WsClient page(port, cookie, "main");
  page.receive();  // the title: the window is open
  {
    std::lock_guard lock(launcher->mutex);
    launcher->handed_over = true;
  }
  auto& running = *launcher->browsers.at(0);
  running.set_window_bounds(window_bounds(c.announced_width, c.announced_height));
  ASSERT_FALSE(shell->open_window({"indicador", "indicador.html", "t", 360, 240, 0, 0, "/tmp/wv"}));
  const auto handed = launcher->wait_launch(2);
  ASSERT_TRUE(handed);
  running.send(FakeBrowserEnd::page_event("Target.targetCreated", "indicador", handed->url));
  ASSERT_TRUE(launcher->wait_navigation(2));
  running.set_window_bounds(c.at_arrival);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  running.send(FakeBrowserEnd::page_event("Target.targetInfoChanged", "indicador",
                                          origin + "/indicador.html?janela=indicador"));
  // The main window's, the announced and the arrived indicator's.
  ASSERT_TRUE(running.wait_answered("Browser.getWindowForTarget", 3));
  // Whatever that last answer makes the program send comes before what the main window's arrival,
  // written after it, makes it send.
  running.send(FakeBrowserEnd::page_event("Target.targetInfoChanged", FakeBrowserEnd::kPageTarget,
                                          origin + "/index.html?janela=main"));
  ASSERT_TRUE(launcher->wait_command("Page.resetNavigationHistory", 2));
  std::lock_guard lock(launcher->mutex);
  std::size_t given = 0;
  for (const auto& command : launcher->commands) {
    const auto method = command.value("method", "");
    if (method == "Page.resetNavigationHistory" &&
        command.value("sessionId", "") == "sessao-pagina")
      break;
    if (method != "Browser.setWindowBounds") continue;
    ++given;
    EXPECT_EQ(command["params"],
              Json::parse(R"({"windowId":7,"bounds":{"width":360,"height":240}})"));
  }
  const bool sized_at_announcement = c.announced_width != 360 || c.announced_height != 240;
  EXPECT_EQ(given, (sized_at_announcement ? 1u : 0u) + (c.sized_again ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Shell, SizeOnArrival,
    ::testing::Values(
        SizeOnArrivalCase{"BrowsersSizeBack", 880, 640, window_bounds(880, 640), true},
        SizeOnArrivalCase{"ShownAtItsSizeThenGivenTheBrowsers", 360, 240, window_bounds(880, 640),
                          true},
        SizeOnArrivalCase{"KeptItsSize", 880, 640, window_bounds(360, 240), false},
        SizeOnArrivalCase{"SizedBySomeoneElse", 880, 640, window_bounds(500, 300), false},
        SizeOnArrivalCase{"Maximized", 880, 640, window_bounds(880, 640, "maximized"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The browser gets the three standard descriptors and nothing else of the program's: not a
// socket (the bridge's listening one would keep the port after the program died), not a file.
TEST(ChromiumLauncher, PassesOnlyTheStandardDescriptors) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("ondix-launcher-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto listing = dir / "fds", script = dir / "chromium", marker = dir / "herdado";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nexec ls -l /proc/self/fd > '" << listing.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const int file = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);

  auto launcher = WindowLauncher::create_chromium(script.string());
  std::promise<int> ended;
  launcher->set_exit_callback([&](pid_t, int status) { ended.set_value(status); });
  ASSERT_TRUE(std::holds_alternative<pid_t>(launcher->launch({"http://127.0.0.1:1/", {}, 0, 0})));
  auto status = ended.get_future();
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  std::ifstream in(listing);
  const auto extra = extra_descriptors(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(extra.empty()) << ::testing::PrintToString(extra);
  ::close(file);
  ::close(sock);
  std::filesystem::remove_all(dir);
}

// The browser's own messages go to the log in its data folder, not to the program's terminal.
TEST(ChromiumLauncher, BrowserOutputGoesToTheLogInItsDataFolder) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("ondix-launcher-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "chromium", data = dir / "webview";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho saida\necho erro >&2\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto launcher = WindowLauncher::create_chromium(script.string());
  for (int round = 0; round < 2; ++round) {
    std::promise<int> ended;
    launcher->set_exit_callback([&](pid_t, int status) { ended.set_value(status); });
    ASSERT_TRUE(
        std::holds_alternative<pid_t>(launcher->launch({"http://127.0.0.1:1/", data, 0, 0})));
    auto status = ended.get_future();
    ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
  }
  std::ifstream in(data / kBrowserLogName);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "saida\nerro\nsaida\nerro\n") << "every window appends";
  std::filesystem::remove_all(dir);
}

// Ending the browsers: each is asked with SIGTERM, and one still there when the end bound has
// passed is killed; one that heeds the request ends by it, however long the bound.
TEST(ChromiumLauncher, ABrowserStillThereAfterTheEndBoundIsKilled) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("ondix-launcher-fim-" + std::to_string(getpid()));
  struct Case {
    const char* name;
    const char* prelude;  // shell line run before the browser says it is ready
    std::chrono::milliseconds end_bound;
    int ended_by;
  };
  const Case cases[] = {
      {"ignores SIGTERM", "trap '' TERM", 200ms, SIGKILL},
      {"heeds SIGTERM", ":", 60s, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto script = dir / "chromium", ready = dir / "pronto";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const int ready_in = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ready_in, 0);
    // Says it is ready once its prelude ran, then stays until it is ended or this test is gone.
    std::ofstream(script) << "#!/bin/sh\n"
                          << c.prelude << "\necho pronto > '" << ready.string()
                          << "'\nexec tail --pid=" << getpid() << " -f /dev/null\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    auto launcher = WindowLauncher::create_chromium(script.string(), c.end_bound);
    std::promise<int> ended;
    launcher->set_exit_callback([&](pid_t, int status) { ended.set_value(status); });
    const auto launched = launcher->launch({"http://127.0.0.1:1/", {}, 0, 0});
    ASSERT_TRUE(std::holds_alternative<pid_t>(launched));
    const pid_t pid = std::get<pid_t>(launched);
    pollfd p{ready_in, POLLIN, 0};
    const bool is_ready = ::poll(&p, 1, 20000) == 1;
    ::close(ready_in);
    if (!is_ready) ::kill(pid, SIGKILL);
    ASSERT_TRUE(is_ready);

    auto terminated = std::async(std::launch::async, [&] { launcher->terminate_all(); });
    const bool returned = terminated.wait_for(20s) == std::future_status::ready;
    if (!returned) ::kill(pid, SIGKILL);  // so that the test fails instead of hanging
    terminated.wait();
    EXPECT_TRUE(returned);
    auto status = ended.get_future();
    ASSERT_EQ(status.wait_for(0s), std::future_status::ready);
    const int s = status.get();
    EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == c.ended_by) << s;
  }
  std::filesystem::remove_all(dir);
}

// The next line of the FIFO `fd` (opened non-blocking), waiting for it at most `bound`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds bound) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

// Every local user can read a process's command line: the browser's carries neither a launch
// code nor the cookie. The code comes over the browser's DevTools connection (the stand-in speaks
// the browser's side of it) and opens the page once.
TEST(ChromiumWindow, TheLaunchCodeComesOverTheDevToolsConnectionNotTheCommandLine) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "sem node";
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("ondix-codigo-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto urls = dir / "urls", argv = dir / "argv", script = dir / "chromium";
  ASSERT_EQ(::mkfifo(urls.c_str(), 0600), 0);
  const int fifo = ::open(urls.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nexec node '" << ONDIX_NAVEGADOR_SUBSTITUTO << "' --urls '" << urls.string()
      << "' --argv '" << argv.string() << "' -- \"$@\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  SmallTable small;
  Shell::Config cfg;
  cfg.assets = small.table();
  Shell shell(cfg, WindowLauncher::create_chromium(script.string()));
  shell.set_setup_hook([&]() -> std::optional<std::string> {
    return shell.open_window({"main", "index.html", "t", 880, 640, 0, 0, dir / "dados"});
  });
  auto result = std::async(std::launch::async, [&] { return shell.run(); });
  const auto url = read_line(fifo, 20s);

  std::ifstream in(argv);
  const std::string args(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(args.find("--app=http://127.0.0.1:"), std::string::npos) << args;
  EXPECT_FALSE(std::regex_search(args, std::regex("[0-9a-f]{64}"))) << args;
  EXPECT_EQ(args.find("ox_sessao"), std::string::npos) << args;
  ASSERT_TRUE(url) << "no address came over the connection";
  EXPECT_TRUE(std::regex_match(
      *url,
      std::regex(
          R"(http://127\.0\.0\.1:\d+/_inicio\?codigo=[0-9a-f]{64}&pagina=index\.html&janela=main)")))
      << *url;
  const auto host = url->substr(7, url->find('/', 7) - 7);
  const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
  const auto target = url->substr(url->find("/_inicio"));
  auto first = request(port, http::verb::get, target, {{"Host", host}});
  EXPECT_EQ(first.result_int(), 302u);
  EXPECT_EQ(first[http::field::location], "/index.html?janela=main");
  const std::string cookie(first[http::field::set_cookie]);
  EXPECT_TRUE(cookie.starts_with("ox_sessao=")) << cookie;
  EXPECT_EQ(args.find(cookie.substr(10, cookie.find(';') - 10)), std::string::npos);
  EXPECT_EQ(request(port, http::verb::get, target, {{"Host", host}}).result_int(), 401u);

  shell.exit(0);
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  ::close(fifo);
  std::filesystem::remove_all(dir);
}

TEST(ProfilePort, StableAndDistinctPerProfile) {
  EXPECT_EQ(preferred_port_for_profile(std::nullopt), preferred_port_for_profile(std::nullopt));
  EXPECT_NE(preferred_port_for_profile(std::string("a")),
            preferred_port_for_profile(std::string("b")));
  EXPECT_GE(preferred_port_for_profile(std::string("x")), 41000);
}

}  // namespace
}  // namespace ondix::shell
