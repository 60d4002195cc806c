/*
 * Keeps the flag that says whether the session is being recorded and tells the windows when it
 * changes.
 */
#include "app/gravacao/aviso.h"

#include "core/base/log.h"

namespace ondix::app::gravacao {

bool set_recording_notice(RecordingNotice& notice, const std::string& session_id, bool active) {
  // Storing and comparing in one atomic step means that of two callers bringing the same change,
  // only one reports it.
  if (notice.active.exchange(active) == active) return false;
  log::get("ondix_viewer::app::gravacao::aviso")
      .info("gravação da sessão session_id={} ativa={}", session_id, active);
  if (notice.shell)
    notice.shell->notify_session_ui("ox:gravacao", {{"sessionId", session_id}, {"ativa", active}});
  return true;
}

}  // namespace ondix::app::gravacao
