/*
 * Runs the login on a WebSocket connection: connect, wait for the server's challenge, sign its
 * nonce, send the signature, then wait for the verdict. Both waits go through the same
 * frame-reading loop and share one absolute deadline. A failure at any step ends the login at once
 * and comes back as a SignalingError; nothing is retried here.
 */
#include "core/signaling/login.h"

#include "core/base/log.h"
#include "core/signaling/server_url.h"

namespace ondix::signaling {
namespace asio = boost::asio;

namespace {
spdlog::logger& login_log() { return log::get("ondix_core::signaling"); }
}  // namespace

// For an SDP message only the type and the byte count are logged, not the SDP text itself.
void log_sent_message(const Uuid& id, const ClientMessage& message) {
  if (auto* sdp = std::get_if<SignalSdp>(&message))
    login_log().debug("enviado id={} tipo={} sdp_type={} bytes={}", id.to_string(), tag_of(message),
                      debug_name(sdp->sdp_type), sdp->sdp.size());
  else
    login_log().debug("enviado id={} tipo={}", id.to_string(), tag_of(message));
}

asio::awaitable<Result<ServerMessage, SignalingError>> auth_phase_message(
    WsConnection& conn, std::chrono::steady_clock::time_point deadline) {
  // The deadline is a fixed point in time, so frames skipped by this loop do not extend the wait.
  for (;;) {
    auto frame = co_await conn.next_frame(deadline);
    if (!frame) co_return err(SignalingError{SignalingError::Kind::AuthTimeout, {}, {}, {}});
    switch (frame->kind) {
      case WsFrame::Kind::Text: {
        auto env = parse_envelope(frame->data);
        if (env) co_return std::move(env->message);
        // A text that cannot be parsed does not end the login; the loop reads on. A readable
        // message of the wrong type is returned, and the caller turns it into a protocol error.
        login_log().warn("mensagem ignorada durante a autenticação erro={}", env.error());
        break;
      }
      case WsFrame::Kind::Close:
        co_return err(SignalingError::closed(frame->close_code, std::move(frame->data)));
      case WsFrame::Kind::End:
        co_return err(SignalingError::closed(std::nullopt, {}));
      case WsFrame::Kind::Error:
        co_return err(SignalingError::lost(std::move(frame->data)));
      default:
        break;  // the Pong to a Ping is written by the WebSocket layer while reading
    }
  }
}

asio::awaitable<Result<void, SignalingError>> connect_and_authenticate(
    WsConnection& conn, const ServerUrl& url, const identity::DeviceIdentity& identity,
    DeviceId own_id, std::chrono::steady_clock::duration connect_timeout,
    std::chrono::steady_clock::duration auth_timeout) {
  login_log().debug("conectando à sinalização url={}", mask_url_password(url.text));
  if (auto e = co_await conn.connect(url, connect_timeout))
    co_return err(SignalingError::connect_failed(std::move(*e)));
  // Taken after the connect, so connecting does not use up login time. With an auth_timeout of 10
  // s, a challenge that arrives after 4 s leaves 6 s for signing, sending and the verdict.
  const auto deadline = std::chrono::steady_clock::now() + auth_timeout;

  auto first = co_await auth_phase_message(conn, deadline);
  if (!first) co_return err(std::move(first.error()));
  // The server may refuse before it sends any challenge, so its error code is checked first and
  // passed on instead of being reported as an unexpected message.
  if (auto* e = std::get_if<AuthError>(&*first)) co_return err(SignalingError::rejected(e->code));
  auto* challenge = std::get_if<AuthChallenge>(&*first);
  if (!challenge)
    co_return err(SignalingError::protocol("mensagem inesperada antes da autenticação"));

  auto signed_ = identity::sign_auth_challenge(identity, challenge->nonce);
  if (!signed_) co_return err(SignalingError::protocol(signed_.error().text()));
  const Uuid id = Uuid::random_v4();
  const ClientMessage response = *signed_;
  std::string text;
  try {
    text = serialize_client_envelope(id, response);
  } catch (const std::exception& e) {
    co_return err(SignalingError::lost(
        SignalingSendError{SignalingSendError::Kind::SerializeFailed, e.what()}.text()));
  }
  log_sent_message(id, response);
  if (auto e = co_await conn.send_text(std::move(text)))
    co_return err(
        SignalingError::lost(SignalingSendError{SignalingSendError::Kind::SendFailed, *e}.text()));

  auto second = co_await auth_phase_message(conn, deadline);
  if (!second) co_return err(std::move(second.error()));
  if (auto* ok = std::get_if<AuthOk>(&*second)) {
    // An acceptance counts only if it names this device; one for another ID fails the login.
    if (ok->device_id == own_id) co_return Result<void, SignalingError>{};
    co_return err(SignalingError::protocol("auth.ok com ID diferente do dispositivo"));
  }
  if (auto* e = std::get_if<AuthError>(&*second)) co_return err(SignalingError::rejected(e->code));
  co_return err(SignalingError::protocol("mensagem inesperada durante a autenticação"));
}

}  // namespace ondix::signaling
