// The session commands' argument readers, apart from the commands so that what reads a page's
// arguments links without the session core.
#include "app/comandos/sessao.h"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>

namespace ondix::app {

namespace {

// A variant read by its wire name; an unknown name lists the expected ones.
template <class E>
Decoded decode_variant(const Json& v, E& out, std::initializer_list<E> all) {
  // Callers see three results: a non-string is a type error, a known name sets `out`, and an
  // unknown name gives an error and leaves `out` as it was.
  if (!v.is_string()) return "invalid type: " + json_kind(v) + ", expected variant identifier";
  const auto& name = v.get_ref<const std::string&>();
  std::string expected;
  for (E e : all) {
    if (sessao::to_string(e) == name) {
      out = e;
      return std::nullopt;
    }
    // The separator is empty on the first pass. For `depois` against the two refusal reasons the
    // list grows to `user_rejected`, then to `user_rejected`, `timeout`, in the order the caller
    // gave.
    expected += expected.empty() ? "" : ", ";
    expected += fmt::format("`{}`", sessao::to_string(e));
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

// Goes through the shared string reader so that a wrong type gets the same wording as a plain
// string argument.
Decoded decode_text(const Json& v, std::string& out) {
  return ArgDecoder<std::string>::decode(v, out);
}

// A null pointer means the key was missing and a JSON null was sent on purpose; both succeed with
// `out` empty. The reset comes first so that an earlier value cannot survive.
Decoded decode_optional_text(const Json* v, std::optional<std::string>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::string s;
  if (auto err = decode_text(*v, s)) return err;
  out = std::move(s);
  return std::nullopt;
}

Decoded decode_line_index(const Json* v, std::optional<std::uint16_t>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::uint64_t wide = 0;
  // A Decoded that holds something is an error, so this branch is the failure. An integer that
  // does not fit u64, such as -1, is reported as a bad value; 1.5 or "0" is reported as a bad
  // type.
  if (ArgDecoder<std::uint64_t>::decode(*v, wide)) {
    if (v->is_number_integer())
      return fmt::format("invalid value: integer `{}`, expected u16", v->dump());
    return "invalid type: " + json_kind(*v) + ", expected u16";
  }
  if (wide > std::numeric_limits<std::uint16_t>::max())
    return fmt::format("invalid value: integer `{}`, expected u16", wide);
  out = static_cast<std::uint16_t>(wide);
  return std::nullopt;
}

// Returns a pointer into `object`, valid while that object lives and is not changed. A key holding
// null gives a pointer to that null, not nullptr, so callers can tell it from a missing key.
const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Decoded ArgDecoder<sessao::SessionId>::decode(const Json& v, sessao::SessionId& out) {
  if (!v.is_string()) return "invalid type: " + json_kind(v) + ", expected a UUID string";
  auto parsed = sessao::SessionId::parse(v.get_ref<const std::string&>());
  // A string that is not a UUID, such as "123e4567", is a bad value instead of a bad type, and the
  // message quotes it.
  if (!parsed) return "invalid value: " + json_kind(v) + ", expected a UUID string";
  out = *parsed;
  return std::nullopt;
}

Decoded ArgDecoder<sessao::MotivoRecusa>::decode(const Json& v, sessao::MotivoRecusa& out) {
  using M = sessao::MotivoRecusa;
  return decode_variant(v, out, {M::UserRejected, M::Timeout});
}

Decoded ArgDecoder<sessao::EstadoWebrtc>::decode(const Json& v, sessao::EstadoWebrtc& out) {
  using E = sessao::EstadoWebrtc;
  // The list decides both what is accepted and what the error names: an enumerator left out of it
  // is refused even if to_string knows it.
  return decode_variant(
      v, out, {E::New, E::Connecting, E::Connected, E::Disconnected, E::Failed, E::Closed});
}

Decoded ArgDecoder<sessao::TipoConexao>::decode(const Json& v, sessao::TipoConexao& out) {
  using T = sessao::TipoConexao;
  return decode_variant(v, out, {T::Direto, T::Relay});
}

Decoded ArgDecoder<sessao::TipoSdp>::decode(const Json& v, sessao::TipoSdp& out) {
  using T = sessao::TipoSdp;
  return decode_variant(v, out, {T::Offer, T::Answer});
}

Decoded ArgDecoder<sessao::SdpInit>::decode(const Json& v, sessao::SdpInit& out) {
  const Json* type = nullptr;
  const Json* sdp = nullptr;
  if (v.is_object()) {
    type = field(v, "type");
    // Presence is tested before any value is decoded, so {"sdp": "v=0"} reports the missing
    // `type`. A `type` of null gets past this and fails later as a wrong type.
    if (type == nullptr) return std::string("missing field `type`");
    sdp = field(v, "sdp");
    if (sdp == nullptr) return std::string("missing field `sdp`");
  } else if (v.is_array()) {
    if (v.size() != 2)
      return fmt::format("invalid length {}, expected struct SdpInit with 2 elements", v.size());
    type = &v[0];
    sdp = &v[1];
  } else {
    return "invalid type: " + json_kind(v) + ", expected struct SdpInit";
  }
  // Decoding writes straight into `out`, so a bad `sdp` leaves `out.type` already changed; use
  // `out` only when the result is empty.
  if (auto err = ArgDecoder<sessao::TipoSdp>::decode(*type, out.type)) return err;
  return decode_text(*sdp, out.sdp);
}

Decoded ArgDecoder<sessao::IceCandidateInit>::decode(const Json& v, sessao::IceCandidateInit& out) {
  const Json* candidate = nullptr;
  const Json* mid = nullptr;
  const Json* line = nullptr;
  const Json* ufrag = nullptr;
  if (v.is_object()) {
    candidate = field(v, "candidate");
    if (candidate == nullptr) return std::string("missing field `candidate`");
    // These three may stay nullptr, which the optional readers below take as absent; only
    // `candidate` is required.
    mid = field(v, "sdpMid");
    line = field(v, "sdpMLineIndex");
    ufrag = field(v, "usernameFragment");
  } else if (v.is_array()) {
    // The array form has no way to skip a value: absent ones are written as null, as in ["c",
    // null, 0, null].
    if (v.size() != 4)
      return fmt::format("invalid length {}, expected struct IceCandidateInit with 4 elements",
                         v.size());
    candidate = &v[0];
    mid = &v[1];
    line = &v[2];
    ufrag = &v[3];
  } else {
    return "invalid type: " + json_kind(v) + ", expected struct IceCandidateInit";
  }
  // The first failure ends the reading, so with several bad fields the error names the earliest in
  // this order.
  if (auto err = decode_text(*candidate, out.candidate)) return err;
  if (auto err = decode_optional_text(mid, out.sdp_mid)) return err;
  if (auto err = decode_line_index(line, out.sdp_mline_index)) return err;
  return decode_optional_text(ufrag, out.username_fragment);
}

}  // namespace ondix::app
