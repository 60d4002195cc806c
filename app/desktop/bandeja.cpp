/*
 * Turns the core's events into a TrayStatus, derives the status line, menu and icon from it, and
 * carries out what the user picks in the menu. An event enters through update_tray, which changes
 * the status under status_mutex, copies it, and only then hands a freshly built view to the icon
 * under icon_mutex; the two locks are not held together. Clicks come back through the handlers set
 * in open_tray_icon, on the item's own thread, and longer work is passed on to the runtime's
 * executor.
 */
#include "app/desktop/bandeja.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "app/desktop/bandeja_saida.h"
#include "app/desktop/janelas.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/signaling/messages.h"

namespace ondix::app {

namespace asio = boost::asio;

namespace {

spdlog::logger& bandeja_log() { return log::get("ondix_viewer::app::bandeja"); }

constexpr std::string_view kTitle = "Ondix Viewer";

// RGBA bytes. They must come to 64 × 64 × 4 = 16384, because draw_session_badge indexes by width
// and height without checking the buffer's size.
const std::uint8_t kIconRgba[] = {
#include "app/desktop/icone_rgba.inc"
};

// A non-negative JSON integer, whichever way it was stored.
std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
  // Tested first because is_number_integer is also true for unsigned values: read as int64, a
  // number from 2^63 up would turn negative and be refused. Floating-point numbers are refused
  // even when whole.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Works on code points, so multi-byte spaces such as U+00A0 are cut too. Text made only of spaces
// gives an empty string, which apply_tray_event takes as having no name.
std::string trimmed(std::string_view s) {
  auto cps = utf8::decode(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && unicode_space(cps[b])) ++b;
  while (e > b && unicode_space(cps[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) utf8::append(out, cps[i]);
  return out;
}

// The title travels apart from the tooltip text, hence tray_status_line and not tray_tooltip. The
// status is passed in as a copy so that no lock is needed here.
TrayView view_of(const TrayState& tray, const TrayStatus& s) {
  return TrayView{std::string(kTitle), tray_status_line(s),
                  s.controlled_session ? tray.session_icon : tray.plain_icon, build_tray_menu(s)};
}

}  // namespace

std::string format_device_id(std::uint64_t id) {
  const std::string digits = std::to_string(id);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The test on i keeps a space from coming first: 731406258 breaks where 6 and 3 digits remain,
    // and 1234 becomes "1 234".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::string truncate_tray_name(std::string_view name) {
  auto cps = utf8::decode(name);
  for (auto& c : cps)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  std::string out;
  // Counted in code points, so an accented letter is not split. A name of 40 stays whole; one of
  // 41 keeps 39 plus the ellipsis, again 40.
  const bool cut = cps.size() > 40;
  for (std::size_t i = 0; i < (cut ? 39 : cps.size()); ++i) utf8::append(out, cps[i]);
  if (cut) out += "…";
  return out;
}

std::string tray_status_line(const TrayStatus& s) {
  // A session takes precedence over the server phase, so it stays visible while the server is
  // offline or reconnecting.
  if (s.controlled_session)
    return "Sessão ativa: " + truncate_tray_name(s.controlled_session->partner_name);
  switch (s.server_phase) {
    case TrayPhase::Online:
      return s.announced_device_id ? "Online — ID " + format_device_id(*s.announced_device_id)
                                   : std::string("Online");
    case TrayPhase::Offline:
      return "Offline";
    case TrayPhase::Connecting:
      break;
  }
  return "Conectando…";
}

std::string tray_tooltip(const TrayStatus& s) {
  return std::string(kTitle) + "\n" + tray_status_line(s);
}

// The string ids are the ones on_tray_menu compares, and an entry with an empty id is drawn as a
// separator. With a session the menu grows from 4 entries to 6, which moves "sobre" from third to
// fifth place.
std::vector<TrayMenuItem> build_tray_menu(const TrayStatus& s) {
  std::vector<TrayMenuItem> m;
  m.push_back({"abrir", "Abrir o Ondix Viewer"});
  if (s.controlled_session) {
    // The menu reads "_" as the mnemonic marker: a name's own underscores are doubled.
    std::string name;
    // The name is cut before doubling, so added underscores do not count towards the 40: "a_b"
    // becomes "a__b".
    for (char c : truncate_tray_name(s.controlled_session->partner_name)) {
      name += c;
      if (c == '_') name += '_';
    }
    m.push_back({});
    m.push_back({"encerrar", "Encerrar sessão com " + name});
  }
  m.push_back({});
  m.push_back({"sobre", "Sobre o Ondix Viewer"});
  m.push_back({"sair", "Sair"});
  return m;
}

bool apply_tray_event(TrayStatus& s, std::string_view event, const nlohmann::json& p) {
  // Kept for the comparison at the end: an event that repeats what is known returns false, and
  // update_tray then leaves the icon alone.
  const TrayStatus old = s;
  if (!p.is_object()) return false;
  if (event == "ox:identidade") {
    auto id = p.find("deviceId");
    if (id != p.end())
      if (auto v = non_negative(*id)) s.announced_device_id = *v;
  } else if (event == "ox:servidor") {
    auto f = p.find("fase");
    const std::string fase = f != p.end() && f->is_string() ? f->get<std::string>() : std::string();
    // A missing or unknown phase counts as connecting.
    s.server_phase = fase == "online"    ? TrayPhase::Online
                     : fase == "offline" ? TrayPhase::Offline
                                         : TrayPhase::Connecting;
  } else if (event == "ox:sessao") {
    auto sid = p.find("sessionId");
    if (sid == p.end() || !sid->is_string()) return false;
    auto uuid = signaling::Uuid::parse(sid->get<std::string>());
    if (!uuid) return false;
    const std::string tipo = p.value("tipo", std::string());
    const std::string papel = p.value("papel", std::string());
    if (tipo == "iniciada" && papel == "controlled") {
      std::optional<std::string> name;
      auto parceiro = p.find("parceiro");
      if (parceiro != p.end() && parceiro->is_object()) {
        auto nome = parceiro->find("nome");
        if (nome != parceiro->end() && nome->is_string()) {
          auto t = trimmed(nome->get<std::string>());
          if (!t.empty()) name = t;
        }
        auto id = parceiro->find("id");
        if (!name && id != parceiro->end())
          if (auto v = non_negative(*id)) name = "ID " + format_device_id(*v);
      }
      // The name is the trimmed "nome", else "ID 731 406 258" built from the partner's id, else
      // "parceiro". A new session replaces one already shown.
      s.controlled_session = TrayStatus::Session{name.value_or("parceiro"), uuid->bytes};
    } else if (tipo == "encerrada" && s.controlled_session &&
               s.controlled_session->session_id == uuid->bytes) {
      // The ids must match, so a late end of an earlier session does not clear the one that
      // replaced it.
      s.controlled_session.reset();
    }
  }
  return !(s == old);
}

TrayPixels draw_session_badge(TrayPixels icon) {
  const float w = static_cast<float>(icon.width), h = static_cast<float>(icon.height);
  if (icon.width == 0 || icon.height == 0) return icon;
  const float m = std::min(w, h);
  const float r = 0.22f * m;
  // The ring is at least one pixel wide. At 64 by 64, r is 14.08, R is 17.92 and the centre lies
  // at 45.58 on both axes, leaving half a pixel to the edge.
  const float R = r + std::max(0.06f * m, 1.0f);
  const float cx = w - R - 0.5f, cy = h - R - 0.5f;
  for (std::uint32_t i = 0; i < icon.height; ++i) {
    for (std::uint32_t j = 0; j < icon.width; ++j) {
      const float dx = static_cast<float>(j) + 0.5f - cx, dy = static_cast<float>(i) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* px = &icon.rgba[(static_cast<std::size_t>(i) * icon.width + j) * 4];
      if (d <= r) {
        px[0] = 0, px[1] = 225, px[2] = 164, px[3] = 255;
      } else if (d <= R) {
        px[0] = 255, px[1] = 255, px[2] = 255, px[3] = 255;
      }
    }
  }
  return icon;
}

TrayPixels default_app_icon() {
  return TrayPixels{64, 64, std::vector<std::uint8_t>(std::begin(kIconRgba), std::end(kIconRgba))};
}

std::shared_ptr<TrayState> open_tray_icon(const AppHandle& app) {
  auto tray = std::make_shared<TrayState>(app);
  tray->plain_icon = default_app_icon();
  tray->session_icon = draw_session_badge(tray->plain_icon);
  // The state owns the icon and the icon owns the handlers, so a strong pointer in them would form
  // a cycle and nothing would be freed.
  std::weak_ptr<TrayState> weak = tray;
  TrayIcon::Handlers handlers;
  // The handlers reach the shell only while the tray state lives: it goes with the shell.
  handlers.activate = [app, weak] {
    if (auto t = weak.lock()) show_main_window(app);
  };
  handlers.menu = [app, weak](const std::string& id) {
    if (auto t = weak.lock()) on_tray_menu(app, *t, id);
  };
  handlers.registration = [weak](bool registered) {
    if (auto t = weak.lock()) t->shown = registered;
    if (registered)
      bandeja_log().info("ícone da bandeja registrado na área de notificação");
    else
      bandeja_log().info("área de notificação ausente; o ícone volta quando houver uma");
  };
  std::string error;
  // Both pixmaps must be ready by now, since view_of copies one. Handlers may run on the item's
  // thread before this call returns.
  auto icon = TrayIcon::create(std::move(handlers), view_of(*tray, tray->status), error);
  if (!icon) {
    bandeja_log().info("sem barramento de sessão; o app segue sem ícone na bandeja erro={}", error);
    return nullptr;
  }
  {
    std::lock_guard lock(tray->icon_mutex);
    tray->icon = std::move(icon);
  }
  bandeja_log().info("ícone da bandeja criado");
  return tray;
}

void update_tray(TrayState& tray, std::string_view event, const nlohmann::json& payload) {
  TrayStatus now;
  {
    std::lock_guard lock(tray.status_mutex);
    if (!apply_tray_event(tray.status, event, payload)) return;
    now = tray.status;
  }
  std::lock_guard lock(tray.icon_mutex);
  // The icon is null until open_tray_icon has stored it.
  if (tray.icon) tray.icon->set(view_of(tray, now));
}

void on_tray_menu(const AppHandle& app, TrayState& tray, std::string_view id) {
  if (id == "abrir") {
    show_main_window(app);
  } else if (id == "sobre") {
    show_main_window(app);
    // A main window closed to the tray is opened anew: its page is not there yet to hear it.
    if (auto e = app.shell.emit_when_open("main", "ox:abrir-sobre", nullptr))
      bandeja_log().warn("falha ao pedir a tela Sobre erro={}", *e);
  } else if (id == "encerrar") {
    std::optional<std::string> sid;
    {
      std::lock_guard lock(tray.status_mutex);
      if (tray.status.controlled_session) {
        signaling::Uuid u;
        u.bytes = tray.status.controlled_session->session_id;
        // Copied out under the lock, so the coroutine gets its own id. If the session ended before
        // the click, sid stays empty and nothing is started.
        sid = u.to_string();
      }
    }
    if (sid) asio::co_spawn(app.runtime.executor(), tray_end_session(app, *sid), asio::detached);
  } else if (id == "sair") {
    // Spawned and not run here: this handler is on the item's thread, which TrayIcon's destructor
    // joins.
    asio::co_spawn(app.runtime.executor(), run_tray_exit(tray_exit_steps(app)), asio::detached);
  }
}

}  // namespace ondix::app
