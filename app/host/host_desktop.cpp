#include "app/host/host_desktop.h"

#include "app/host/host_context.h"
#include "app/host/host_video.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ondix::app::host {

namespace {

// This computer's page learns what the controller sees: no picture (and why), the picture back,
// or a picture without the partner's input.
void tell_own_page(HostContext& ctx, std::string_view estado,
                   std::optional<ScreenLoss> loss = std::nullopt) {
  nlohmann::json payload{{"sessionId", sid(ctx)}, {"estado", estado}};
  if (loss) payload["motivo"] = screen_loss_name(*loss);
  ctx.app->ui().notify_session_ui("ox:sessao-tela", payload);
}

rt::Task<ondix::Result<capture::SharedRemoteDesktop, capture::CaptureError>> open_desktop(
    HostContext& ctx) {
  if (!ctx.desktop_deps.open)
    co_return ondix::err(
        capture::CaptureError::os("sem acesso ao compositor nesta sessão Wayland"));
  host_logger().info("abrindo a sessão de área de trabalho remota do compositor session_id={}",
                     sid(ctx));
  // Blocks for the compositor's answers, and on the portal for this computer's user.
  auto job = ctx.desktop_deps.open;
  co_return co_await rt::run_blocking(ctx.app->blocking_pool(), job);
}

// Points the video source and the input thread at the compositor session.
void take_desktop(HostContext& ctx, capture::SharedRemoteDesktop desktop) {
  ctx.desktop = desktop;
  ctx.video_deps.make_capture = [desktop, make = ctx.desktop_deps.make_capture]()
      -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
    if (!make) return ondix::err(capture::CaptureError::os("sem captura da sessão Wayland"));
    return make(desktop);
  };
  ctx.start_input = [desktop, deps = ctx.desktop_deps](std::optional<capture::DisplayId> display) {
    return input::start_input_thread(display, compositor_input_deps(desktop, deps));
  };
}

}  // namespace

ScreenLoss screen_loss_of(const capture::CaptureError& error) {
  return error.kind == capture::CaptureError::Kind::PermissionDenied ? ScreenLoss::Permission
                                                                     : ScreenLoss::Unavailable;
}

ScreenLoss screen_loss_of_text(std::string_view error) {
  const std::string refused = capture::CaptureError::permission_denied().message();
  return error.find(refused) != std::string_view::npos ? ScreenLoss::Permission
                                                       : ScreenLoss::Unavailable;
}

std::string_view screen_loss_name(ScreenLoss loss) {
  switch (loss) {
    case ScreenLoss::Permission:
      return "permissao";
    case ScreenLoss::Interrupted:
      return "interrompida";
    case ScreenLoss::Unavailable:
      break;
  }
  return "indisponivel";
}

protocol::ScreenUnavailable screen_unavailable_of(ScreenLoss loss) {
  switch (loss) {
    case ScreenLoss::Permission:
      return protocol::ScreenUnavailable::Permission;
    case ScreenLoss::Interrupted:
      return protocol::ScreenUnavailable::Ended;
    case ScreenLoss::Unavailable:
      break;
  }
  return protocol::ScreenUnavailable::Unsupported;
}

std::vector<capture::Display> compositor_displays(const capture::RemoteDesktopSession& desktop) {
  std::vector<capture::Display> out;
  for (const auto& s : desktop.streams()) out.push_back({s.id, s.width, s.height, 1.0f, s.primary});
  // A compositor that marks no monitor primary: the first one is.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const auto& d) { return d.primary; }))
    out.front().primary = true;
  return out;
}

input::InputThreadDeps compositor_input_deps(capture::SharedRemoteDesktop desktop,
                                             const DesktopRoadDeps& deps) {
  input::InputThreadDeps out;
  out.make_injector = [desktop, make = deps.make_injector]()
      -> ondix::Result<std::unique_ptr<input::InputInjector>, input::InputError> {
    if (!make) return ondix::err(input::InputError::os("sem injetor da sessão Wayland"));
    return make(desktop);
  };
  out.list_displays =
      [desktop]() -> ondix::Result<std::vector<capture::Display>, capture::CaptureError> {
    if (desktop->closed()) return ondix::err(capture::CaptureError::access_lost());
    return compositor_displays(*desktop);
  };
  return out;
}

bool screen_gone_for_good(const HostContext& ctx) { return ctx.desktop && ctx.desktop->closed(); }

rt::Task<void> tell_no_screen(HostContext& ctx, ScreenLoss loss) {
  if (ctx.no_screen_told) co_return;
  ctx.no_screen_told = true;
  host_logger().warn("a tela não pode ser mostrada ao controlador session_id={} motivo={}",
                     sid(ctx), screen_loss_name(loss));
  protocol::DisplaysList list;
  list.unavailable = screen_unavailable_of(loss);
  // Named: GCC 12 destroys a temporary argument of a co_await expression twice.
  std::vector<protocol::ControlMessage> messages{protocol::ControlMessage(std::move(list))};
  co_await send_control(ctx, std::move(messages));
  tell_own_page(ctx, "sem_tela", loss);
}

void tell_screen_back(HostContext& ctx) {
  if (!ctx.no_screen_told) return;
  ctx.no_screen_told = false;
  tell_own_page(ctx, "com_tela");
}

rt::Task<void> start_session_media(HostContext& ctx) {
  std::optional<ScreenLoss> refused;
  if (ctx.road == capture::DesktopRoad::Wayland) {
    auto opened = co_await open_desktop(ctx);
    if (!opened) {
      host_logger().warn("falha ao abrir a sessão do compositor session_id={} erro={}", sid(ctx),
                         opened.error().message());
      refused = screen_loss_of(opened.error());
    } else {
      const auto grant = (*opened)->input_grant();
      host_logger().info(
          "sessão do compositor aberta session_id={} tipo={} monitores={} ponteiro={} teclado={}",
          sid(ctx), (*opened)->kind(), (*opened)->streams().size(), grant.pointer, grant.keyboard);
      // Known before the picture starts, so that its display lists say it.
      ctx.view_only = !grant.pointer && !grant.keyboard;
      take_desktop(ctx, std::move(*opened));
    }
  }
  bool video = false;
  if (!refused) video = co_await start_screen_video(ctx, std::nullopt);
  if (!video) co_await tell_no_screen(ctx, refused.value_or(screen_loss_of_text(ctx.video_error)));

  if (ctx.files) {
    // An older end (there is none in one session) is dropped first.
    ctx.file_session.reset();
    ctx.file_session = ctx.files->open_host_file_session(
        HostFileOpen{ctx.session_id, ctx.partner_id, ctx.partner_name, ctx.session, ctx.desktop});
  }

  // From here on the controller's input goes from the channels' reader to the input thread (or
  // is dropped there while no thread runs), never waiting behind the session's events.
  ctx.session->set_input_tap(ctx.input);
  // Under Wayland, X11 input reaches only Xwayland's windows: no compositor session, no input.
  if (ctx.road == capture::DesktopRoad::Wayland && !ctx.desktop) co_return;
  if (ctx.view_only) {
    host_logger().info("sessão somente de visualização: o compositor não deu entrada session_id={}",
                       sid(ctx));
    if (video) tell_own_page(ctx, "so_visualizacao");
    co_return;
  }
  if (ctx.start_input) {
    auto handle = ctx.start_input(ctx.selected_display);
    if (!handle) {
      host_logger().warn("falha ao criar o injetor de entrada erro={}", handle.error().message());
    } else {
      ctx.input->start(std::move(*handle));
    }
  }
}

}  // namespace ondix::app::host
