// The words in which the session core talks to the web UI: enumerations, the records of the UI
// events, the error body of the session commands and the state snapshot, with their exact JSON.
//
// Event payloads become nlohmann::json values (objects keep their keys in ascending byte order);
// the snapshot is written in the listed key order. Everything here is a pure value; no state.
#pragma once

#include "core/base/command_error.h"
#include "core/identity/device_id.h"
#include "core/signaling/messages.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ondix::app::sessao {

using identity::DeviceId;
using signaling::AuthErrorCode;
using signaling::EndReason;
using signaling::IceCandidate;
using signaling::IceServer;
using signaling::RejectReason;
using signaling::SessionErrorCode;
using signaling::SessionId;
using signaling::SessionRole;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using ondix::CodigoErro;
using ondix::CommandError;
enum class FaseServidor { Registrando, Conectando, Online, Reconectando, Offline };
enum class TipoConexao { Direto, Relay };
enum class EstadoWebrtc { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class MotivoRecusa { UserRejected, Timeout };
enum class TipoSdp { Offer, Answer };
enum class Origem { Local, Remoto };

using ondix::debug_name;
using ondix::to_string;
std::string_view to_string(FaseServidor v);
std::string_view to_string(TipoConexao v);
std::string_view to_string(EstadoWebrtc v);
std::string_view to_string(MotivoRecusa v);
std::string_view to_string(TipoSdp v);
std::string_view to_string(Origem v);
// Argument readers: nullopt for a name that is not a variant (case-sensitive).
std::optional<TipoConexao> tipo_conexao_from(std::string_view s);
std::optional<EstadoWebrtc> estado_webrtc_from(std::string_view s);
std::optional<MotivoRecusa> motivo_recusa_from(std::string_view s);
std::optional<TipoSdp> tipo_sdp_from(std::string_view s);

// Lowercase hyphenated, 36 characters.
std::string session_id_text(const SessionId& id);

struct ErroServidor {
  enum class Tipo { Inacessivel, Autenticacao, Registro };
  Tipo tipo = Tipo::Inacessivel;
  AuthErrorCode auth = AuthErrorCode::Unknown;  // autenticacao
  std::string registro;                         // registro: the ApiErrorCode's wire name
  bool operator==(const ErroServidor& o) const;
};

struct StatusServidor {
  FaseServidor fase = FaseServidor::Conectando;
  std::optional<ErroServidor> erro;
  std::optional<std::uint64_t> proxima_tentativa;
  bool operator==(const StatusServidor&) const = default;
};

struct IdentidadeUi {
  DeviceId device_id;
  std::string nome;
};

struct ErroChamada {
  enum class Tipo { Sessao, Recusado, Bloqueado, Encerrada, Conexao, ServidorOffline };
  Tipo tipo = Tipo::Conexao;
  SessionErrorCode codigo = SessionErrorCode::Unknown;  // sessao
  RejectReason recusa = RejectReason::Unknown;          // recusado
  std::uint64_t locked_for_secs = 0;                    // bloqueado
  EndReason motivo = EndReason::Unknown;                // encerrada
  static ErroChamada of(Tipo t) {
    ErroChamada e;
    e.tipo = t;
    return e;
  }
  static ErroChamada sessao(SessionErrorCode c) {
    auto e = of(Tipo::Sessao);
    e.codigo = c;
    return e;
  }
  static ErroChamada recusado(RejectReason r) {
    auto e = of(Tipo::Recusado);
    e.recusa = r;
    return e;
  }
  static ErroChamada encerrada(EndReason r) {
    auto e = of(Tipo::Encerrada);
    e.motivo = r;
    return e;
  }
  static ErroChamada bloqueado(std::uint64_t s) {
    auto e = of(Tipo::Bloqueado);
    e.locked_for_secs = s;
    return e;
  }
  static ErroChamada conexao() { return of(Tipo::Conexao); }
  static ErroChamada servidor_offline() { return of(Tipo::ServidorOffline); }
};

struct CallStage {
  enum class Etapa {
    Enviando,
    AguardandoAceite,
    Conectando,
    VerificandoSenha,
    SenhaIncorreta,
    Autenticada,
    Falhou,
  };
  Etapa etapa = Etapa::Enviando;
  DeviceId alvo;
  std::optional<SessionId> session_id;
  std::uint32_t attempts_left = 0;  // senha_incorreta
  ErroChamada erro;                 // falhou
};

struct ContaSolicitante {
  std::string nome;
  std::optional<std::string> foto;
  bool operator==(const ContaSolicitante&) const = default;
};

struct PedidoAcesso {
  SessionId session_id;
  DeviceId de_id;
  std::string de_nome;
  std::uint64_t expira_em = 0;
  std::optional<ContaSolicitante> conta;
};

struct PedidoEncerrado {
  SessionId session_id;
  EndReason motivo = EndReason::Unknown;
};

struct Parceiro {
  DeviceId id;
  std::optional<std::string> nome;
};

struct SessaoAtual {
  SessionId session_id;
  SessionRole papel = SessionRole::Controller;
  Parceiro parceiro;
  std::uint64_t iniciada_em = 0;
  std::optional<TipoConexao> conexao;
  std::string codigo_verificacao;
};

struct SessionEvent {
  enum class Tipo { Iniciada, Conexao, Encerrada };
  Tipo tipo = Tipo::Iniciada;
  SessaoAtual sessao;  // iniciada: every field; conexao/encerrada: session_id (+ papel)
  TipoConexao conexao = TipoConexao::Direto;  // conexao
  EndReason motivo = EndReason::Unknown;      // encerrada
  Origem origem = Origem::Local;              // encerrada
};

struct SdpInit {
  TipoSdp type = TipoSdp::Offer;
  std::string sdp;
};

struct OfertaWebrtc {
  SessionId session_id;
  SdpInit oferta;
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
};

// An ICE candidate in the UI's form; absent optional fields travel as null.
using IceCandidateInit = IceCandidate;

struct CandidatoWebrtc {
  SessionId session_id;
  std::optional<IceCandidateInit> candidato;  // null: end of the host's candidates
};

struct AvisoBloqueio {
  std::uint64_t bloqueado_por_secs = 0;
};

struct EstadoUi {
  StatusServidor servidor;
  std::optional<IdentidadeUi> identidade;
  std::optional<PedidoAcesso> pedido;
  std::optional<SessaoAtual> sessao;
};

// Event payloads (sorted keys).
Json to_json(const CommandError& v);
Json to_json(const StatusServidor& v);
Json to_json(const IdentidadeUi& v);
Json to_json(const CallStage& v);
Json to_json(const ErroChamada& v);
Json to_json(const PedidoAcesso& v);
Json to_json(const PedidoEncerrado& v);
Json to_json(const SessionEvent& v);
Json to_json(const OfertaWebrtc& v);
Json to_json(const CandidatoWebrtc& v);
Json to_json(const AvisoBloqueio& v);
Json ice_candidate_init_json(const IceCandidateInit& c);
// The `ox:control-enviar` payload around a control message already written as text.
Json control_send_payload(const SessionId& id, std::string mensagem);

// The `ox_obter_estado` answer, keys in the listed order.
std::string estado_ui_text(const EstadoUi& v);

// Milliseconds since 1970 from the system clock; 0 before 1970, saturating at the largest value.
std::uint64_t epoch_millis();

enum class PhotoKind { Jpeg, Png, Webp, Other };
std::string photo_data_url(PhotoKind kind, const std::vector<std::uint8_t>& bytes);
// At most 65536 bytes of JPEG, PNG or WebP with width and height 1 to 512: the detected kind.
std::optional<PhotoKind> probe_photo(const std::vector<std::uint8_t>& bytes);

// Trimmed Unicode white space; nullopt for text that is not valid UTF-8.
std::optional<std::string> trim_unicode(std::string_view text);
// A name shown to the user: trimmed; refused (nullopt) when longer than `max_chars` scalar values,
// holding a control character (U+0000..U+001F, U+007F..U+009F) or not valid UTF-8.
std::optional<std::string> checked_display_name(std::string_view text, std::size_t max_chars = 60);
// The requester's account as shown to the local user, or nullopt (see the rules in the .cpp).
std::optional<ContaSolicitante> build_partner_info(const signaling::RequesterAccount& account);

}  // namespace ondix::app::sessao
