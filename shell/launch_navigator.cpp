#include "shell/launch_navigator.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/base/log.h"
#include "shell/request_guard.h"

namespace ondix::shell {

namespace {

spdlog::logger& launch_navigator_log() { return log::get("ondix_viewer::shell"); }

// A string field of a browser's message; empty when it is missing or not a string.
std::string text_field(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integer field of a browser's message; none when it is missing or not an integer.
std::optional<std::int64_t> int_field(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// One browser connection's page targets, on the connection's strand. Owned by the connection's
// event handler; it holds the connection only weakly.
struct LaunchWatch : std::enable_shared_from_this<LaunchWatch> {
  std::weak_ptr<DevToolsPipe> browser;
  std::string start_prefix;  // "http://127.0.0.1:PORT/_inicio?"
  std::string launch_path;   // "http://127.0.0.1:PORT/_inicio"
  std::string page_prefix;   // "http://127.0.0.1:PORT/"
  LaunchCodeIssuer issue;
  std::set<std::string> sent;  // targets given a code
  // A target given its page, until the page is there: its session and the window's size.
  struct Arriving {
    std::string session;
    int width = 0;
    int height = 0;
  };
  std::map<std::string, Arriving> arriving;
  // A window's size as the browser reported it when the window was announced, until its page is
  // there.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> first_seen;

  void on_event(const Json& message) {
    const auto method = text_field(message, "method");
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    if (method == "Target.targetDestroyed") {
      const auto target = text_field(*params, "targetId");
      sent.erase(target);
      arriving.erase(target);
      first_seen.erase(target);
      return;
    }
    if (method != "Target.targetCreated" && method != "Target.targetInfoChanged") return;
    const auto info = params->find("targetInfo");
    if (info == params->end() || text_field(*info, "type") != "page") return;
    const auto target = text_field(*info, "targetId");
    const auto url = text_field(*info, "url");
    if (target.empty()) return;
    if (const auto a = arriving.find(target); a != arriving.end()) {
      if (url.starts_with(page_prefix) && !url.starts_with(launch_path)) {
        arrived(a->second.session);
        // Once more with the page there: a browser that shows the window only after it was given
        // its size can still give it the size of the windows it already shows.
        if (a->second.width > 0 && a->second.height > 0)
          resize(target, a->second.width, a->second.height, Pass::arrived);
        arriving.erase(a);
      }
      return;
    }
    if (sent.count(target) != 0 || !url.starts_with(start_prefix)) return;
    auto launch = issue(url);
    if (!launch) return;
    sent.insert(target);
    if (launch->width > 0 && launch->height > 0)
      resize(target, launch->width, launch->height, Pass::announced);
    send_on(target, std::move(launch->url), launch->width, launch->height);
  }

  enum class Pass { announced, arrived };

  // Gives the target's window its size, unless it has it already. A maximized, full-screen or
  // minimized window is left in its state. Once the page is there, the window is given its size
  // again only where the browser changed it back (to the size it had at its announcement, or away
  // from the size it was given then): a size that someone else chose since then stays.
  void resize(const std::string& target, int width, int height, Pass pass) {
    const auto pipe = browser.lock();
    if (!pipe) return;
    pipe->call("Browser.getWindowForTarget", {{"targetId", target}},
               [self = shared_from_this(), target, width, height, pass](const DevToolsAnswer& a) {
                 const auto id = a.ok ? int_field(a.result, "windowId") : std::nullopt;
                 if (!id) {
                   launch_navigator_log().debug(
                       "janela do navegador não encontrada para o tamanho erro={}", a.error);
                   return;
                 }
                 const auto bounds = a.result.find("bounds");
                 if (bounds == a.result.end() || !bounds->is_object()) return;
                 const auto state = text_field(*bounds, "windowState");
                 if (!state.empty() && state != "normal") return;
                 const auto had = std::pair(int_field(*bounds, "width").value_or(0),
                                            int_field(*bounds, "height").value_or(0));
                 const auto wanted = std::pair<std::int64_t, std::int64_t>(width, height);
                 if (pass == Pass::announced) {
                   self->first_seen[target] = had;
                 } else {
                   const auto seen = self->first_seen.find(target);
                   const bool changed_back = seen == self->first_seen.end() ||
                                             seen->second == wanted || seen->second == had;
                   if (seen != self->first_seen.end()) self->first_seen.erase(seen);
                   if (!changed_back) return;
                 }
                 if (had == wanted) return;
                 const auto pipe = self->browser.lock();
                 if (!pipe) return;
                 launch_navigator_log().debug(
                     "janela do navegador recebe o seu tamanho largura={} altura={} tinha={}x{}",
                     width, height, had.first, had.second);
                 pipe->call("Browser.setWindowBounds",
                            {{"windowId", *id}, {"bounds", {{"width", width}, {"height", height}}}},
                            [](const DevToolsAnswer& answer) {
                              if (!answer.ok)
                                launch_navigator_log().warn(
                                    "a janela não recebeu o seu tamanho erro={}", answer.error);
                            });
               });
  }

  void send_on(const std::string& target, std::string launch, int width, int height) {
    const auto pipe = browser.lock();
    if (!pipe) return;
    pipe->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}},
               [self = shared_from_this(), target, launch = std::move(launch), width,
                height](const DevToolsAnswer& a) {
                 const auto session = a.ok ? text_field(a.result, "sessionId") : std::string();
                 const auto pipe = self->browser.lock();
                 if (session.empty() || !pipe) {
                   launch_navigator_log().warn(
                       "janela sem controle do navegador; fica sem a sua página "
                       "erro={}",
                       a.error);
                   return;
                 }
                 self->arriving[target] = {session, width, height};
                 pipe->call(
                     "Page.navigate", {{"url", launch}},
                     [](const DevToolsAnswer& answer) {
                       const auto failure =
                           answer.ok ? text_field(answer.result, "errorText") : answer.error;
                       if (!failure.empty())
                         launch_navigator_log().warn("a janela não foi levada à sua página erro={}",
                                                     failure);
                     },
                     session);
               });
  }

  void arrived(const std::string& session) {
    const auto pipe = browser.lock();
    if (!pipe) return;
    pipe->call(
        "Page.resetNavigationHistory", Json::object(),
        [](const DevToolsAnswer& a) {
          if (!a.ok)
            launch_navigator_log().debug("histórico da janela não esvaziado erro={}", a.error);
        },
        session);
    pipe->call("Target.detachFromTarget", {{"sessionId", session}});
  }
};

}  // namespace

void send_windows_to_their_pages(const std::shared_ptr<DevToolsPipe>& browser, std::string origin,
                                 LaunchCodeIssuer issue) {
  auto watch = std::make_shared<LaunchWatch>();
  watch->browser = browser;
  watch->page_prefix = origin + "/";
  watch->launch_path = origin + std::string(kLaunchPath);
  watch->start_prefix = watch->launch_path + "?";
  watch->issue = std::move(issue);
  browser->add_event_handler([watch](const Json& message) { watch->on_event(message); });
  // Announces the targets there are already, then each new one and each change of address.
  browser->call("Target.setDiscoverTargets", {{"discover", true}}, [](const DevToolsAnswer& a) {
    if (!a.ok)
      launch_navigator_log().debug("páginas do navegador não acompanhadas erro={}", a.error);
  });
}

}  // namespace ondix::shell
