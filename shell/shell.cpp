#include "shell/shell.h"

#include <sys/wait.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/log.h"
#include "shell/launch_navigator.h"
#include "shell/permissions.h"
#include "shell/request_guard.h"

namespace ondix::shell {

namespace asio = boost::asio;

namespace {
spdlog::logger& shell_log() { return log::get("ondix_viewer::shell"); }

std::shared_ptr<const std::string> window_frame(Json body) {
  return std::make_shared<const std::string>(
      body.dump(-1, ' ', false, Json::error_handler_t::replace));
}
}  // namespace

std::uint16_t preferred_port_for_profile(const std::optional<std::string>& profile) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : "ondix-viewer:" + profile.value_or("")) h = (h ^ c) * 16777619u;
  return static_cast<std::uint16_t>(41000 + h % 8000);
}

Shell::Shell(Config config, std::unique_ptr<WindowLauncher> launcher)
    : config_(std::move(config)),
      auth_(std::make_shared<LaunchAuth>()),
      launcher_(std::move(launcher)) {
  BridgeHandlers h;
  h.invoke = [this](IpcCall call) { dispatch(std::move(call)); };
  h.connected = [this](ConnectionId id, const std::string& label, const std::string& instance) {
    on_connected(id, label, instance);
  };
  h.disconnected = [this](ConnectionId id, const std::string& label) {
    on_disconnected(id, label);
  };
  h.window_message = [this](ConnectionId id, const std::string& label, const Json& msg) {
    on_window_message(id, label, msg);
  };
  h.page_leaving = [this](const std::string& label, const std::string& instance) {
    on_page_leaving(label, instance);
  };
  h.window_title = [this](const std::string& label) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    return it != windows_.end() && it->second.state == WindowState::launching
               ? it->second.options.title
               : std::string();
  };
  h.window_op = [this](const std::string& label, const std::string& op) -> std::pair<Json, bool> {
    if (!operation_allowed(label, op)) return {Json(not_allowed_text(op)), true};
    if (op == "app.versao") return {Json(config_.version), false};
    if (op == "janela.fechar") on_page_closing(label);
    return {Json(nullptr), false};
  };
  bridge_ =
      std::make_unique<BridgeServer>(loop_.get_executor(), auth_, config_.assets, std::move(h));
  launcher_->set_exit_callback([this](pid_t pid, int status) {
    asio::post(loop_, [this, pid, status] { on_child_exit(pid, status); });
  });
}

Shell::~Shell() {
  launcher_->set_exit_callback(nullptr);
  launcher_->terminate_all();
}

std::uint16_t Shell::start_bridge() { return bridge_->listen(config_.preferred_port); }

std::variant<int, std::string> Shell::run() {
  start_bridge();
  shell_log().info("ponte local aberta origem={}", bridge_->origin());
  std::optional<std::string> setup_error;
  auto guard = asio::make_work_guard(loop_);
  asio::post(loop_, [&] {
    if (!setup_) return;
    setup_error = setup_();
    if (setup_error) {
      launcher_->terminate_all();
      bridge_->stop();
      asio::post(loop_, [this] { loop_.stop(); });
    }
  });
  loop_.run();
  if (setup_error) return *setup_error;
  return exit_code_.value_or(0);
}

void Shell::exit(int code) {
  exit_requested_ = true;
  asio::post(loop_, [this, code] { finish_exit(code); });
}

void Shell::finish_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  if (run_handler_) run_handler_(RunEvent{RunEvent::Kind::exit, code});
  bridge_->send_to_all(window_frame({{"janela", "fechar"}}));
  launcher_->terminate_all();
  bridge_->stop();
  exit_code_ = code;
  // Let the bridge's closing work run before the loop ends.
  asio::post(loop_, [this] { loop_.stop(); });
}

void Shell::set_debugging_pipe_handler(DevToolsPipeHandler h) {
  std::lock_guard lock(mutex_);
  debugging_pipe_ = std::move(h);
}

std::optional<std::string> Shell::launch_locked(Window& w) {
  LaunchSpec launch_req;
  // Called by the launcher as the browser starts, under our lock: nothing here takes it.
  launch_req.debugging_pipe = [this, app = debugging_pipe_](pid_t pid, int connection) {
    auto browser = DevToolsPipe::start(loop_.get_executor(), connection);
    browser_pipes_[pid] = browser;
    if (app) app(pid, browser);
    send_windows_to_their_pages(browser, bridge_->origin(),
                                [this](std::string_view url) { return launch_url_for(url); });
  };
  launch_req.url = bridge_->start_url(w.options.page, w.options.label);
  launch_req.data_dir = w.options.data_dir;
  launch_req.width = w.options.width;
  launch_req.height = w.options.height;
  launch_req.position = w.options.position;
  auto r = launcher_->launch(launch_req);
  if (auto* err = std::get_if<std::string>(&r)) return *err;
  w.pid = std::get<pid_t>(r);
  browsers_.insert(w.pid);
  w.state = WindowState::launching;
  w.ever_connected = false;
  return std::nullopt;
}

std::optional<WindowLaunch> Shell::launch_url_for(std::string_view start_url) {
  const auto page = query_param(start_url, "pagina");
  const auto label = query_param(start_url, "janela");
  if (!page || !label) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(std::string(*label));
  // A window whose page connected, or that is gone, takes no code: each start of a window gets
  // its own, for the page it was started for.
  if (it == windows_.end() || it->second.state != WindowState::launching ||
      it->second.options.page != *page || bridge_->start_url(*page, *label) != start_url)
    return std::nullopt;
  return WindowLaunch{bridge_->launch_url(*page, *label), it->second.options.width,
                      it->second.options.height};
}

std::optional<std::string> Shell::open_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (windows_.count(options.label) != 0)
    return "já existe uma janela com o rótulo " + options.label;
  Window w;
  w.options = options;
  if (auto err = launch_locked(w)) return err;
  windows_.emplace(options.label, std::move(w));
  shell_log().debug("janela aberta rotulo={}", options.label);
  return std::nullopt;
}

bool Shell::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) != 0;
}

bool Shell::is_visible(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.state == WindowState::open && !it->second.hidden &&
         !it->second.closing;
}

bool Shell::is_shown(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.state != WindowState::gone && !it->second.hidden &&
         !it->second.closing;
}

std::optional<std::string> Shell::hide(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return "janela inexistente: " + label;
  auto& w = it->second;
  w.hidden = true;
  w.held.clear();
  if (w.state != WindowState::gone) {
    w.closing = true;
    if (w.connections > 0) bridge_->send_to(label, window_frame({{"janela", "fechar"}}));
  }
  return std::nullopt;
}

std::optional<std::string> Shell::show(const std::string& label) {
  return show_window(label, /*activate=*/false);
}

std::optional<std::string> Shell::bring_forward(const std::string& label) {
  return show_window(label, /*activate=*/true);
}

std::optional<std::string> Shell::show_window(const std::string& label, bool activate) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return "janela inexistente: " + label;
  auto& w = it->second;
  w.hidden = false;
  // Asked for while it closes: it opens anew once it is gone, rather than being forgotten.
  w.forget = false;
  if (w.state == WindowState::gone) return launch_locked(w);
  if (w.state == WindowState::open && w.connections == 0 && w.lost && !w.closing) {
    // Its page was lost and has not come back (a crashed renderer is not reloaded by itself):
    // asked for again, the window opens anew.
    shell_log().info("janela sem a sua página; abrindo de novo rotulo={}", label);
    w.lost.reset();
    ++w.generation;
    return launch_locked(w);
  }
  if (w.connections > 0 && !w.closing) {
    bridge_->send_to(label, window_frame({{"janela", "focar"}}));
    if (activate) bring_forward_locked(label);
  }
  return std::nullopt;
}

void Shell::bring_forward_locked(const std::string& label) {
  // A page cannot raise its own window (the browser lets window.focus() do that only after the
  // person's gesture there); its browser's DevTools connection can. The window's page may be on
  // any of the browsers: one started while another ran on the same data folder handed its window
  // to that one.
  const std::string pages = bridge_->origin() + "/";
  for (auto it = browser_pipes_.begin(); it != browser_pipes_.end();) {
    auto pipe = it->second.lock();
    if (!pipe) {
      it = browser_pipes_.erase(it);
      continue;
    }
    ++it;
    pipe->call("Target.getTargets", Json::object(),
               [weak = std::weak_ptr(pipe), pages, label](const DevToolsAnswer& a) {
                 const auto pipe = weak.lock();
                 const auto targets = a.ok ? a.result.find("targetInfos") : a.result.end();
                 if (!pipe || targets == a.result.end() || !targets->is_array()) return;
                 for (const auto& t : *targets) {
                   if (!t.is_object() || t.value("type", "") != "page") continue;
                   const auto url = t.value("url", "");
                   if (!url.starts_with(pages) || query_param(url, "janela") != label) continue;
                   pipe->call("Target.activateTarget", {{"targetId", t.value("targetId", "")}},
                              [label](const DevToolsAnswer& done) {
                                if (!done.ok)
                                  shell_log().debug("janela não trazida à frente rotulo={} erro={}",
                                                    label, done.error);
                              });
                 }
               });
  }
}

std::optional<std::string> Shell::close(const std::string& label) {
  std::unique_lock lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return "janela inexistente: " + label;
  auto& w = it->second;
  if (w.state == WindowState::gone) {
    windows_.erase(it);
    return std::nullopt;
  }
  w.closing = true;
  w.forget = true;
  w.held.clear();
  if (w.connections > 0) bridge_->send_to(label, window_frame({{"janela", "fechar"}}));
  return std::nullopt;
}

void Shell::emit_all(std::string_view event, const Json& payload) {
  bridge_->send_to_all(event_frame(event, payload));
}

std::optional<std::string> Shell::emit_when_open(const std::string& label, std::string_view event,
                                                 const Json& payload) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return "janela inexistente: " + label;
  auto& w = it->second;
  auto frame = event_frame(event, payload);
  if (w.state == WindowState::open && w.connections > 0 && !w.closing && !w.hidden)
    bridge_->send_to(label, std::move(frame));
  else
    w.held.push_back(std::move(frame));
  return std::nullopt;
}

void Shell::emit_all_text(std::string_view event, std::string_view payload_json) {
  bridge_->send_to_all(event_frame_text(event, payload_json));
}

void Shell::emit_to(const std::string& label, std::string_view event, const Json& payload) {
  bridge_->send_to(label, event_frame(event, payload));
}

void Shell::dispatch(IpcCall call) {
  if (invoke_ && invoke_(call)) return;
  if (call.resolver) call.resolver->reject(Json("command " + call.command + " not found"));
}

void Shell::on_connected(ConnectionId id, const std::string& label, const std::string& instance) {
  std::lock_guard lock(mutex_);
  auto& w = windows_[label];
  if (w.options.label.empty()) w.options.label = label;  // a window we did not start
  ++w.connections;
  ++w.generation;
  w.state = WindowState::open;
  w.ever_connected = true;
  w.pages[id] = {instance, false};
  w.lost.reset();
  if (!w.options.title.empty())
    bridge_->send_to(label, window_frame({{"janela", "titulo"}, {"titulo", w.options.title}}));
  if (w.closing) {
    bridge_->send_to(label, window_frame({{"janela", "fechar"}}));
    return;
  }
  for (auto& frame : w.held) bridge_->send_to(label, std::move(frame));
  w.held.clear();
}

void Shell::on_disconnected(ConnectionId id, const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto& w = it->second;
  Window::Page page;
  if (auto p = w.pages.find(id); p != w.pages.end()) {
    page = std::move(p->second);
    w.pages.erase(p);
  }
  if (--w.connections > 0) return;
  const auto gen = ++w.generation;
  if (!page.leaving && !w.closing && !browsers_.empty()) {
    // Lost, not closed: the page comes back by itself, or the browser ends and takes it along,
    // or the page's leaving notice was on its way and still comes.
    shell_log().info("conexão da janela perdida; aguardando a página rotulo={}", label);
    w.lost = std::move(page.instance);
    return;
  }
  close_after_grace_locked(label, gen);
}

// A page that is being unloaded says so on its connection and, apart from it, by a request that
// the browser delivers even when the page is torn down before its last messages leave: either
// way the page is leaving, whichever of notice and lost connection comes first.
void Shell::on_page_leaving(const std::string& label, const std::string& instance) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto& w = it->second;
  for (auto& [id, page] : w.pages)
    if (page.instance == instance) page.leaving = true;
  if (w.connections == 0 && w.lost == instance) {
    shell_log().info("a página perdida avisou que saiu rotulo={}", label);
    w.lost.reset();
    close_after_grace_locked(label, ++w.generation);
  }
}

// The page asks to close its own window and closes it once answered: the window is closed and
// forgotten as by `close`, whether or not the page's unload notices still reach the bridge (a page
// that closes itself is torn down before either leaves).
void Shell::on_page_closing(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto& w = it->second;
  for (auto& [id, page] : w.pages) page.leaving = true;
  w.closing = true;
  w.forget = true;
  w.held.clear();
}

void Shell::close_after_grace_locked(const std::string& label, std::uint64_t gen) {
  auto timer = std::make_shared<asio::steady_timer>(loop_, config_.close_grace);
  timer->async_wait([this, timer, label, gen](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end() || it->second.generation != gen || it->second.connections > 0)
        return;
    }
    on_window_gone(label);
  });
}

void Shell::on_window_gone(const std::string& label) {
  if (exiting_) return;
  bool user_closed = false, forgotten = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto& w = it->second;
    w.state = WindowState::gone;
    if (w.closing) {
      w.closing = false;
      if (w.forget) {
        windows_.erase(it);
        forgotten = true;
      } else if (!w.hidden) {
        // Shown again while it was closing: open it anew.
        if (auto err = launch_locked(w))
          shell_log().warn("falha ao reabrir a janela rotulo={} erro={}", label, *err);
      }
    } else {
      user_closed = true;
    }
  }
  CloseControl cc;
  if (user_closed) {
    deliver_window_event(label, {WindowEvent::Kind::close_requested}, cc);
    if (!cc.prevented) {
      std::lock_guard lock(mutex_);
      windows_.erase(label);
      forgotten = true;
    }
  }
  if (user_closed || forgotten) deliver_window_event(label, {WindowEvent::Kind::destroyed}, cc);
  bool empty;
  {
    std::lock_guard lock(mutex_);
    empty = windows_.empty();
  }
  if (empty) {
    shell_log().info("nenhuma janela aberta; encerrando");
    finish_exit(0);
  }
}

void Shell::on_window_message(ConnectionId id, const std::string& label, const Json& msg) {
  const auto meaning = read_window_message(msg);
  if (std::holds_alternative<WindowLeaving>(meaning)) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end())
      if (auto p = it->second.pages.find(id); p != it->second.pages.end()) p->second.leaving = true;
  } else if (const auto* ev = std::get_if<WindowEvent>(&meaning)) {
    CloseControl cc;
    deliver_window_event(label, *ev, cc);
  }
}

void Shell::on_child_exit(pid_t pid, int status) {
  std::string label;
  std::vector<std::string> lost;
  {
    std::lock_guard lock(mutex_);
    browsers_.erase(pid);
    browser_pipes_.erase(pid);
    for (auto& [l, w] : windows_)
      if (w.pid == pid && !w.ever_connected && w.state == WindowState::launching) label = l;
    // With no browser left, a window whose page was lost (not closed) will not come back.
    if (browsers_.empty())
      for (auto& [l, w] : windows_)
        if (w.state == WindowState::open && w.connections == 0 && w.lost && !w.closing)
          lost.push_back(l);
  }
  for (const auto& l : lost) {
    shell_log().info("navegador encerrado; janela perdida rotulo={}", l);
    on_window_gone(l);
  }
  // A browser that hands its window to one already running ends at once with status 0; only a
  // failure before the page ever connected means the window will not come.
  const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (label.empty() || !failed) return;
  shell_log().warn("navegador terminou sem abrir a janela rotulo={} status={}", label, status);
  on_window_failed(label);
}

// A window that never opened is not closed by anyone: it is forgotten, and when nothing is left
// the program reports that it could not show itself.
void Shell::on_window_failed(const std::string& label) {
  if (exiting_) return;
  bool empty;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
    empty = windows_.empty();
  }
  CloseControl cc;
  deliver_window_event(label, {WindowEvent::Kind::destroyed}, cc);
  if (empty) {
    shell_log().error("nenhuma janela pôde ser aberta; encerrando");
    finish_exit(kNoWindowStatus);
  }
}

void Shell::deliver_window_event(const std::string& label, const WindowEvent& ev,
                                 CloseControl& cc) {
  if (window_hook_) window_hook_(label, ev, cc);
}

}  // namespace ondix::shell
