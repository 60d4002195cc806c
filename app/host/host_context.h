// The application-side record of one controlled session, the end codes of its steps, and the
// host's outgoing control path.
//
// The context is created by the session's start task and owned by its loop: only that task and
// the operations it awaits touch it. What other threads share is reached through its own
// synchronisation (the video cells, the measurement slot, the `HostSession`).
#pragma once

#include "app/gravacao/aviso.h"
#include "app/host/bandwidth_estimate.h"
#include "app/host/controller_input.h"
#include "app/host/cursor_messages.h"
#include "app/host/frame_rate.h"
#include "app/host/host_desktop.h"
#include "app/host/host_files.h"
#include "app/host/recording_notice_gate.h"
#include "app/host/video_control.h"
#include "app/host/video_thread.h"
#include "app/sessao/app_state.h"
#include "app/sessao/candidate_limit.h"
#include "core/host/host_session.h"
#include "core/pake/host_pake.h"
#include "input/input_thread.h"

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondix::app::host {

// What a step returns: an end reason, keep running, or end without reporting (the application
// already knows).
struct EndCode {
  enum class Kind { None, Reason, Silent };
  Kind kind = Kind::None;
  sessao::EndReason reason = sessao::EndReason::Unknown;

  static EndCode none() { return {}; }
  static EndCode silent() { return {Kind::Silent, {}}; }
  static EndCode end(sessao::EndReason r) { return {Kind::Reason, r}; }
  bool ends() const { return kind != Kind::None; }
};

// The origin the application reports for an end reason.
sessao::Origem end_origin(sessao::EndReason reason);

// The running screen video: its stop flag, which start it is, and when its thread is gone.
struct VideoHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint64_t generation = 0;
  std::shared_future<void> ended;
};

// Messages held while "control" has not opened yet.
inline constexpr std::size_t kControlQueueCapacity = 64;

struct HostContext {
  sessao::SessionId session_id;
  std::shared_ptr<sessao::AppState> app;
  std::shared_ptr<ondix::host::HostSession> session;
  sessao::DeviceId host_id{};
  sessao::DeviceId partner_id{};
  std::string partner_name;
  std::optional<pake::Fingerprint> local_fingerprint;
  std::optional<pake::Fingerprint> remote_fingerprint;

  std::optional<pake::HostPake> pake;
  bool local_accept_pending = false;  // an access request waits for the local user
  bool local_accept_asked = false;
  bool authenticated = false;
  bool connected = false;
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  bool control_open = false;
  bool fingerprint_checked = false;
  std::deque<protocol::ControlMessage> control_queue;
  // The controller's candidates taken so far (bounded; repeats dropped).
  sessao::CandidateLimit remote_candidates;
  std::optional<sessao::TipoConexao> media_path;
  std::vector<capture::Display> displays;
  std::optional<capture::DisplayId> selected_display;
  // Made when the loop starts; running from authentication on while input is allowed.
  std::shared_ptr<ControllerInput> input = std::make_shared<ControllerInput>();
  // Where the file service is attached (none: the session has no file service), and the
  // session's sending end of the running one (after authentication).
  std::shared_ptr<HostFileAttach> files;
  std::optional<ondix::arquivos::HostFileInbox> file_session;
  std::optional<VideoHandle> video;
  std::uint64_t video_generations = 0;
  // Every video thread this session started; the end of the session waits (bounded) for them.
  std::vector<std::shared_future<void>> video_threads;
  // The video thread ended by itself; restart it (at once, or on a tick when the last restart
  // was recent).
  bool video_restart_due = false;
  std::optional<std::chrono::steady_clock::time_point> last_video_restart;

  VideoControl video_control;
  rt::Watch<std::optional<CursorSample>>::Receiver cursor_watch;
  CursorMessageState cursor_messages;
  std::shared_ptr<MeasurementSlot> measurement_slot = std::make_shared<MeasurementSlot>();
  FrameRateAdapter adapter;
  // The link to the viewer (host_link.h): the estimate the video's bitrate follows, and the
  // figures of the last tick that the episodes' log compares with.
  BandwidthEstimator estimator;
  struct LinkFigures {
    LinkEpisodes episodes;
    std::optional<std::chrono::steady_clock::time_point> at, episode_began;
    std::uint64_t nacks = 0;
    std::uint64_t keyframe_requests = 0, keyframe_requests_then = 0;
  } link;

  // The process's recording notice (none: the controller's notices are only logged), and the
  // pace at which this session's controller may change it.
  std::shared_ptr<gravacao::RecordingNotice> recording_notice;
  RecordingNoticeGate notice_gate;

  // Told the local user's answer to an access request made during the session (none: the request
  // was dropped unanswered).
  std::function<void(std::optional<sessao::LocalReply>)> local_answer;
  // Told when a frame sender ends, that is when the video thread of that start has ended.
  std::function<void(std::uint64_t generation)> video_ended;

  // The desktop road: X11, or Wayland through `desktop`, the compositor session that the video
  // source, the input thread and the clipboard share (open from authentication to the end).
  capture::DesktopRoad road = capture::DesktopRoad::X11;
  DesktopRoadDeps desktop_deps;
  capture::SharedRemoteDesktop desktop;
  // The compositor gives the picture but neither pointer nor keyboard: no input thread runs, and
  // the controller's display lists say so.
  bool view_only = false;
  // The controller was told that no picture comes, and no picture has started since.
  bool no_screen_told = false;
  // Why the last start of the screen video failed.
  std::string video_error;

  // How the video thread reaches the platform (tests replace it) and how input threads start.
  VideoSourceDeps video_deps;
  std::function<ondix::Result<input::InputHandle, input::InputError>(
      std::optional<capture::DisplayId>)>
      start_input;
};

// Sends `messages` in order on "control"; while the channel has not opened they are queued (at
// most 64, later ones dropped with a warning) and go out, in order, when it opens.
rt::Task<void> send_control(HostContext& ctx, std::vector<protocol::ControlMessage> messages);
void queue_control_message(HostContext& ctx, protocol::ControlMessage message);
// Sends what was queued while "control" was closed (called when it opens).
rt::Task<void> flush_control_queue(HostContext& ctx);
// Logs the new target and stores it in the video's frame-rate cell. Only on a change.
void log_target_fps(HostContext& ctx, std::uint32_t fps, std::string_view reason);

spdlog::logger& host_logger();
// The session's id as its log lines show it.
std::string sid(const HostContext& ctx);

}  // namespace ondix::app::host
