// The session core's commands (calls, access requests, sessions, the WebRTC relay, the control
// path) and the two unattended-access commands, registered in one call, with the readers of
// their argument types. Every body receives the managed `ManagedAppState` as `app`; a failed
// body answers with the session family's error body.
#pragma once

#include "app/comandos/registro.h"
#include "app/sessao/vocab.h"

namespace ondix::app {

template <>
struct ArgDecoder<sessao::SessionId> {
  static Decoded decode(const Json& v, sessao::SessionId& out);
};
template <>
struct ArgDecoder<sessao::MotivoRecusa> {
  static Decoded decode(const Json& v, sessao::MotivoRecusa& out);
};
template <>
struct ArgDecoder<sessao::EstadoWebrtc> {
  static Decoded decode(const Json& v, sessao::EstadoWebrtc& out);
};
template <>
struct ArgDecoder<sessao::TipoConexao> {
  static Decoded decode(const Json& v, sessao::TipoConexao& out);
};
template <>
struct ArgDecoder<sessao::TipoSdp> {
  static Decoded decode(const Json& v, sessao::TipoSdp& out);
};
// An object {"type", "sdp"} (other keys ignored) or the array [type, sdp].
template <>
struct ArgDecoder<sessao::SdpInit> {
  static Decoded decode(const Json& v, sessao::SdpInit& out);
};
// An object with "candidate" and the optional "sdpMid", "sdpMLineIndex" (0..65535) and
// "usernameFragment" (missing or null: absent; other keys ignored), or the array of the four
// values in that order.
template <>
struct ArgDecoder<sessao::IceCandidateInit> {
  static Decoded decode(const Json& v, sessao::IceCandidateInit& out);
};

// Threading: registered by the entry on the main thread before the shell runs; the bodies run
// as app/comandos/registro.h says (sync ones on the shell's event loop, async ones as tasks on
// the runtime, concurrently).
void register_session_commands(CommandRegistry& registry);

}  // namespace ondix::app
