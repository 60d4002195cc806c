// The microphone permission against Debian's Chromium: a window started by the program's launcher
// with its DevTools pipe, on a private X server, with the fake media devices (and no fake prompt
// answer, so the browser's own decision is what the page gets). The arming's clock and timers are
// the test's own.
#include "app/gravacao/permissao.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/arquivos/files_test_util.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "shell/window_launcher.h"
#include "tests/xvfb/xvfb.h"

namespace ondix::app::gravacao {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using shell::DevToolsReader;
using shell::Json;
namespace fs = std::filesystem;

TEST(DevToolsReader, CutsAtEachNulAndKeepsOnlyBoundedJsonObjects) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Json> messages;
  } cases[] = {
      {"two messages in one read",
       {"{\"id\":1}\0{\"id\":2}\0"s},
       {Json{{"id", 1}}, Json{{"id", 2}}}},
      {"a message split over reads, the NUL alone",
       {"{\"method\":\"Tar", "get.x\"}", "\0"s},
       {Json{{"method", "Target.x"}}}},
      {"not JSON, not an object, empty: skipped",
       {"{oops\0[1,2]\0\0\"texto\"\0{\"id\":3}\0"s},
       {Json{{"id", 3}}}},
      {"a message past the bound is skipped whole, across reads; the next one stands",
       {"{\"id\":4,\"result\":\"" + std::string(40, 'x'), std::string(40, 'y'),
        "\"}\0{\"id\":5}\0"s},
       {Json{{"id", 5}}}},
      {"a message exactly at the bound passes",
       {"{\"id\":6,\"a\":\"xxxxxxxxxxxxx\"}\0"s},
       {Json{{"id", 6}, {"a", "xxxxxxxxxxxxx"}}}},
  };
  for (const auto& c : cases) {
    DevToolsReader reader(28);
    std::vector<Json> got;
    for (const auto& p : c.pieces)
      for (auto& m : reader.feed(p)) got.push_back(std::move(m));
    EXPECT_EQ(got, c.messages) << c.name;
  }
}

// One page for any request, on a loopback port of its own.
class BlankPageServer {
 public:
  BlankPageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("servidor da página");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BlankPageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The browser also opens connections it may never use: each one waits on its own.
      std::thread([c] { answer(c); }).detach();
    }
  }
  static void answer(int c) {
    timeval bound{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string body = "<!doctype html><title>microfone</title>";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The test's clock and timers: time moves and timers run only when the test says so.
struct ManualTime {
  std::mutex mutex;
  MicPermissionState::Clock::time_point now = MicPermissionState::Clock::time_point{} + 1000h;
  std::vector<std::pair<MicPermissionState::Clock::time_point, std::function<void()>>> timers;

  MicPermissionState::Deps deps() {
    MicPermissionState::Deps d;
    d.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    d.at = [this](MicPermissionState::Clock::time_point when, std::function<void()> fn) {
      std::lock_guard lock(mutex);
      timers.emplace_back(when, std::move(fn));
    };
    return d;
  }
  // Moves the clock and runs every timer that has come due.
  void advance(std::chrono::nanoseconds by) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex);
      now += std::chrono::duration_cast<MicPermissionState::Clock::duration>(by);
      std::erase_if(timers, [&](auto& t) {
        if (t.first > now) return false;
        due.push_back(std::move(t.second));
        return true;
      });
    }
    for (auto& f : due) f();
  }
};

// Sends one command on the browser's connection and waits (bounded) for its answer.
shell::DevToolsAnswer call(shell::DevToolsPipe& pipe, std::string method, Json params,
                           std::string session = {}) {
  auto answer = std::make_shared<std::promise<shell::DevToolsAnswer>>();
  auto got = answer->get_future();
  pipe.call(
      std::move(method), std::move(params),
      [answer](const shell::DevToolsAnswer& a) { answer->set_value(a); }, std::move(session));
  if (got.wait_for(30s) != std::future_status::ready) return {false, {}, "sem resposta"};
  return got.get();
}

// The lines the permission state logs, as written.
class PermissionLogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    lines_.emplace_back(text.data(), text.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class MicPermissionInChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "sem chromium";
    x_ = testing::Xvfb::start(1024, 768);
    ::setenv("DISPLAY", x_->display_name().c_str(), 1);
    // The program's launcher, with the fake devices in front of its arguments.
    wrapper_ = fs::path(dir_.path()) / "chromium-microfone-falso";
    std::ofstream(wrapper_)
        << "#!/bin/sh\nexec chromium --use-fake-device-for-media-stream \"$@\"\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
    launcher_ = shell::WindowLauncher::create_chromium(wrapper_.string());
    mic_ = std::make_shared<MicPermissionState>(runtime_.executor(), page_.origin(), time_.deps());
  }
  void TearDown() override {
    if (pipe_) pipe_->close();
    if (launcher_) launcher_->terminate_all();
    runtime_.stop();
    runtime_.join();
    if (log_lines_) std::erase(permission_log().sinks(), log_lines_);
  }

  static spdlog::logger& permission_log() {
    return log::get("ondix_viewer::app::gravacao::permissao");
  }
  // From now on, what the permission state logs is kept; before the browser starts, while no
  // thread logs.
  void keep_log() {
    log_lines_ = std::make_shared<PermissionLogLines>();
    permission_log().sinks().push_back(log_lines_);
  }

  // Opens the page in a browser whose connection goes to the permission state (and the test).
  void open_page() {
    std::promise<void> attached;
    shell::LaunchSpec janela;
    janela.url = page_.origin() + "/gravar.html";
    janela.data_dir = fs::path(dir_.path()) / "perfil";
    janela.width = 640;
    janela.height = 480;
    janela.debugging_pipe = [&](pid_t, int connection) {
      pipe_ = shell::DevToolsPipe::start(runtime_.executor(), connection, [this](const Json& m) {
        std::lock_guard lock(events_mutex_);
        events_.push_back(m);
        events_changed_.notify_all();
      });
      mic_->attach(pipe_);
      attached.set_value();
    };
    auto pid = launcher_->launch(janela);
    ASSERT_TRUE(std::holds_alternative<pid_t>(pid)) << std::get<std::string>(pid);
    ASSERT_EQ(attached.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(call(*pipe_, "Target.setDiscoverTargets", {{"discover", true}}).ok);
    go_to_page(janela.url);
  }

  // Waits for the browser's page at `url` to be announced, attaches to it (`session_` from then
  // on) and waits for the page's load.
  void go_to_page(const std::string& url) {
    // The page's target once it shows our page, then a session on it and its load.
    std::string target;
    {
      std::unique_lock lock(events_mutex_);
      ASSERT_TRUE(events_changed_.wait_for(lock, 60s, [&] {
        for (const auto& e : events_) {
          const auto params = e.find("params");
          if (params == e.end() || !params->is_object()) continue;
          const auto info = params->find("targetInfo");
          if (info == params->end() || !info->is_object()) continue;
          if (info->value("type", "") == "page" && info->value("url", "") == url) {
            target = info->value("targetId", "");
            return true;
          }
        }
        return false;
      }));
    }
    auto attach = call(*pipe_, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    ASSERT_TRUE(attach.ok) << attach.error;
    session_ = attach.result.value("sessionId", "");
    // The window may still show its first empty document: wait for our page's load.
    ASSERT_TRUE(call(*pipe_, "Page.enable", Json::object(), session_).ok);
    const auto loads = [&] {
      return std::count_if(events_.begin(), events_.end(), [](const Json& e) {
        return e.value("method", "") == "Page.loadEventFired";
      });
    };
    const std::string loaded =
        "String(location.href === '" + url + "' && document.readyState === 'complete')";
    for (;;) {
      std::ptrdiff_t seen = 0;
      {
        std::lock_guard lock(events_mutex_);
        seen = loads();
      }
      if (evaluate(loaded) == "true") break;
      std::unique_lock lock(events_mutex_);
      ASSERT_TRUE(events_changed_.wait_for(lock, 60s, [&] { return loads() > seen; }));
    }
  }

  std::string evaluate(const std::string& expression) {
    auto a = call(*pipe_, "Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                  session_);
    if (!a.ok) return "falhou: " + a.error;
    const auto& r = a.result["result"];
    if (!r.contains("value") || !r["value"].is_string()) return "sem valor: " + a.result.dump();
    return r["value"].get<std::string>();
  }
  std::string ask_microphone() {
    return evaluate(
        "navigator.mediaDevices.getUserMedia({audio: true}).then((s) => {"
        " s.getTracks().forEach((t) => t.stop()); return 'concedido'; }, (e) => e.name)");
  }
  std::string permission(const std::string& name) {
    return evaluate("navigator.permissions.query({name: '" + name + "'}).then((p) => p.state)");
  }
  void arm() {
    std::promise<void> confirmed;
    mic_->arm([&] { confirmed.set_value(); });
    ASSERT_EQ(confirmed.get_future().wait_for(30s), std::future_status::ready);
  }

  ondix::arquivos::testing::TempDir dir_;
  std::unique_ptr<testing::Xvfb> x_;
  fs::path wrapper_;
  BlankPageServer page_;
  rt::Runtime runtime_{1, 1};
  ManualTime time_;
  std::unique_ptr<shell::WindowLauncher> launcher_;
  std::shared_ptr<MicPermissionState> mic_;
  std::shared_ptr<shell::DevToolsPipe> pipe_;
  std::shared_ptr<PermissionLogLines> log_lines_;
  std::string session_;
  std::mutex events_mutex_;
  std::condition_variable events_changed_;
  std::vector<Json> events_;
};

TEST_F(MicPermissionInChromium, GrantedOnlyWhileArmedAndNoPromptEver) {
  open_page();
  // From the start every prompt is denied; what needs no prompt is left as the browser has it.
  EXPECT_EQ(ask_microphone(), "NotAllowedError");
  EXPECT_EQ(permission("camera"), "denied");
  EXPECT_EQ(permission("geolocation"), "denied");
  EXPECT_EQ(permission("notifications"), "denied");
  EXPECT_EQ(permission("clipboard-write"), "granted");

  arm();
  EXPECT_TRUE(mic_->armed());
  EXPECT_EQ(ask_microphone(), "concedido");
  EXPECT_EQ(ask_microphone(), "concedido");  // within the window
  EXPECT_EQ(permission("camera"), "denied");

  // Nine seconds on it is still armed; at ten the grant is taken back.
  time_.advance(9s);
  EXPECT_EQ(ask_microphone(), "concedido");
  time_.advance(1s);
  EXPECT_FALSE(mic_->armed());
  EXPECT_EQ(ask_microphone(), "NotAllowedError");

  // A recording that starts within the window takes the grant over: its track stays live past
  // the 10 s, and the grant goes only when that recording ends.
  arm();
  EXPECT_EQ(evaluate("navigator.mediaDevices.getUserMedia({audio: true}).then((s) => {"
                     " window.trilha = s.getAudioTracks()[0]; return window.trilha.readyState; },"
                     " (e) => e.name)"),
            "live");
  mic_->take_arming();
  mic_->recording_started(1);
  EXPECT_FALSE(mic_->armed());
  time_.advance(30s);
  EXPECT_EQ(ask_microphone(), "concedido");
  EXPECT_EQ(evaluate("window.trilha.readyState"), "live");
  EXPECT_EQ(evaluate("window.trilha.stop(), 'parada'"), "parada");
  mic_->recording_ended(2);  // another recording's end changes nothing
  EXPECT_EQ(ask_microphone(), "concedido");
  mic_->recording_ended(1);
  EXPECT_EQ(ask_microphone(), "NotAllowedError");

  // A start that fails leaves the grant under its arming's deadline.
  arm();
  time_.advance(5s);
  mic_->take_arming();
  mic_->recording_not_started();
  EXPECT_TRUE(mic_->armed());
  time_.advance(4s);
  EXPECT_EQ(ask_microphone(), "concedido");
  time_.advance(1s);
  EXPECT_EQ(ask_microphone(), "NotAllowedError");

  // A start without an arming ends the grant of the recording it finishes; a recording that
  // ends while a newer arming is in force leaves the grant to that arming's deadline.
  arm();
  mic_->take_arming();
  mic_->recording_started(3);
  mic_->take_arming();
  mic_->recording_started(4);
  EXPECT_EQ(ask_microphone(), "NotAllowedError");
  arm();
  mic_->take_arming();
  mic_->recording_started(5);
  arm();
  mic_->recording_ended(5);
  EXPECT_EQ(ask_microphone(), "concedido");
  time_.advance(10s);
  EXPECT_EQ(ask_microphone(), "NotAllowedError");

  // Two armings in a row: the later deadline holds.
  arm();
  time_.advance(6s);
  arm();
  time_.advance(6s);
  EXPECT_TRUE(mic_->armed());
  EXPECT_EQ(ask_microphone(), "concedido");
  time_.advance(4s);
  EXPECT_EQ(ask_microphone(), "NotAllowedError");
}

// A browser started with the data folder of the one already running hands its window to that one
// and ends without reading its connection. The settings are sent only to a browser that answers,
// so none to it (nothing for it to leave unanswered); the window it handed over lives in the
// running browser and has that browser's denials.
TEST_F(MicPermissionInChromium, AHandedOverWindowHasTheRunningBrowsersDenials) {
  keep_log();
  // Outlives the test's body: the running browser ends in TearDown.
  struct Exits {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<pid_t, int> status;
  };
  const auto exits = std::make_shared<Exits>();
  launcher_->set_exit_callback([exits](pid_t pid, int status) {
    std::lock_guard lock(exits->mutex);
    exits->status[pid] = status;
    exits->changed.notify_all();
  });
  open_page();
  if (HasFatalFailure()) return;

  std::shared_ptr<shell::DevToolsPipe> handing;
  std::promise<void> attached;
  shell::LaunchSpec second;
  second.url = page_.origin() + "/entregue.html";
  second.data_dir = fs::path(dir_.path()) / "perfil";
  second.debugging_pipe = [&](pid_t, int connection) {
    handing = shell::DevToolsPipe::start(runtime_.executor(), connection);
    mic_->attach(handing);
    attached.set_value();
  };
  const auto launched = launcher_->launch(second);
  ASSERT_TRUE(std::holds_alternative<pid_t>(launched)) << std::get<std::string>(launched);
  ASSERT_EQ(attached.get_future().wait_for(10s), std::future_status::ready);
  // Answered only once the browser has gone, after every command sent before it.
  EXPECT_FALSE(call(*handing, "Browser.getVersion", Json::object()).ok);
  {
    const pid_t pid = std::get<pid_t>(launched);
    std::unique_lock lock(exits->mutex);
    ASSERT_TRUE(exits->changed.wait_for(lock, 30s, [&] { return exits->status.count(pid) != 0; }));
    EXPECT_EQ(exits->status[pid], 0) << "it handed its window over and ended";
  }
  std::string all;
  for (const auto& l : log_lines_->lines()) all += l;
  EXPECT_EQ(all.find("permissão não negada"), std::string::npos) << all;
  EXPECT_NE(all.find("navegador encerrado antes das permissões"), std::string::npos) << all;

  go_to_page(second.url);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ask_microphone(), "NotAllowedError");
  EXPECT_EQ(permission("camera"), "denied");
  EXPECT_EQ(permission("geolocation"), "denied");
  EXPECT_EQ(permission("notifications"), "denied");
}

}  // namespace
}  // namespace ondix::app::gravacao
