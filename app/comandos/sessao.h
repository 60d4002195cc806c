// The readers of the session core's argument types, for every command that takes them (the
// commands themselves are registered through app/comandos/comandos.h).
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

}  // namespace ondix::app
