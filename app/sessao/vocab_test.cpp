/*
 * Pins down the exact text that the session vocabulary sends to the web UI, and the rules by which
 * names, photos and arguments are accepted. Most tests are tables: each row carries a label, an
 * input or ready value and the expected result, and one loop at the end compares them, so a
 * failing row is reported by its label while the others still run. Two small builders, one for
 * session IDs and one for PNG headers, supply the fixed inputs that the expected texts rely on.
 * The tests share no mutable state and can run in any order.
 */
#include "app/sessao/vocab.h"

#include <gtest/gtest.h>

namespace ondix::app::sessao {
namespace {

// Only the first and last bytes are set. The expected texts also need the fourteen bytes between
// them to be zero, which is left to SessionId's own initialisation.
SessionId sid(std::uint8_t n) {
  SessionId id;
  id.bytes[0] = 0xAB;
  id.bytes[15] = n;
  return id;
}
// The text of sid(7): byte 0 gives "ab" and byte 15 gives the final "07", so both the lowercase
// digits and the leading zero are covered. The payload texts below repeat this literal by hand and
// must change together with it.
constexpr const char* kSid = "ab000000-0000-0000-0000-000000000007";

// The value is kept as Json rather than as text, so that one loop serializes all rows in the same
// way.
struct Case {
  const char* name;
  Json value;
  const char* text;
};

TEST(SessaoVocab, EveryPayloadHasItsExactBytes) {
  SessionId s = sid(7);
  DeviceId alvo{123456789};
  // Without an ID the optional stays empty, and the payload must then leave `sessionId` out
  // altogether instead of writing null.
  auto call = [&](CallStage::Etapa e, bool with_id = true) {
    CallStage c;
    c.etapa = e;
    c.alvo = alvo;
    if (with_id) c.session_id = s;
    return c;
  };
  // A call can fail before it has a session, as when the target is the device itself; the error
  // must still reach the UI, with `alvo` as the only reference to the call.
  CallStage falhou_sem_id = call(CallStage::Etapa::Falhou, false);
  falhou_sem_id.erro = ErroChamada::sessao(SessionErrorCode::SelfTarget);
  // The count is written for this stage only: the other stages hold the default 0, and their
  // expected texts have no `attemptsLeft`.
  CallStage senha = call(CallStage::Etapa::SenhaIncorreta);
  senha.attempts_left = 3;
  // The detail's key depends on the error's kind: `codigo` for sessao, `motivo` for recusado and
  // encerrada, `lockedForSecs` for bloqueado, and no detail at all for conexao and
  // servidor_offline.
  auto falhou = [&](ErroChamada e) {
    CallStage c = call(CallStage::Etapa::Falhou);
    c.erro = e;
    return c;
  };
  // Both of these server errors write their detail under `codigo`, one from the enum and the other
  // from the free string. A default ErroServidor is inacessivel and writes `tipo` alone.
  ErroServidor auth;
  auth.tipo = ErroServidor::Tipo::Autenticacao;
  auth.auth = AuthErrorCode::UnknownDevice;
  ErroServidor reg;
  reg.tipo = ErroServidor::Tipo::Registro;
  reg.registro = "invalid_request";
  // The event's own `conexao` is left at its default, Direto. The expected null here, and "relay"
  // in the host's case, therefore show that a started session reports the connection held inside
  // `sessao`.
  SessionEvent iniciada{SessionEvent::Tipo::Iniciada,
                        SessaoAtual{s, SessionRole::Controller, Parceiro{alvo, std::nullopt}, 1700,
                                    std::nullopt, "0042"}};
  SessionEvent iniciada_host{
      SessionEvent::Tipo::Iniciada,
      SessaoAtual{s, SessionRole::Controlled, Parceiro{alvo, "PC"}, 5, TipoConexao::Relay, "7"}};
  // The reverse of the started event: the type comes from the event's own field while
  // `sessao.conexao` is empty. The role keeps its default and must not appear in the text.
  SessionEvent conexao;
  conexao.tipo = SessionEvent::Tipo::Conexao;
  conexao.sessao.session_id = s;
  conexao.conexao = TipoConexao::Relay;
  // Role, reason and origin are all set away from their defaults, so a field that the conversion
  // failed to copy would change the text.
  SessionEvent encerrada;
  encerrada.tipo = SessionEvent::Tipo::Encerrada;
  encerrada.sessao.session_id = s;
  encerrada.sessao.papel = SessionRole::Controlled;
  encerrada.motivo = EndReason::PeerDisconnected;
  encerrada.origem = Origem::Remoto;
  // The index 0 is a real value and must stay 0, whereas the bare candidate's missing index
  // becomes null. A test for truth instead of presence would confuse the two.
  IceCandidate full{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "uf"};
  IceCandidate bare{"c", std::nullopt, std::nullopt, std::nullopt};
  // Unlike a candidate's fields, a missing user name or credential is left out of the server
  // object, not written as null.
  IceServer stun{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt};
  IceServer turn{{"turn:127.0.0.1:3478", "turns:127.0.0.1"}, "u", "p"};

  // Byte order puts capitals before small letters, which is why `sdpMLineIndex` comes before
  // `sdpMid`: 'L' sorts below 'i'. The control message stays a JSON string with its quotes
  // escaped; it is not embedded as an object.
  const Case cases[] = {
      {"status online", to_json(StatusServidor{FaseServidor::Online, {}, {}}),
       R"({"fase":"online"})"},
      {"status reconnect",
       to_json(StatusServidor{FaseServidor::Reconectando, ErroServidor{}, 1234}),
       R"({"erro":{"tipo":"inacessivel"},"fase":"reconectando","proximaTentativa":1234})"},
      {"status auth", to_json(StatusServidor{FaseServidor::Offline, auth, {}}),
       R"({"erro":{"codigo":"unknown_device","tipo":"autenticacao"},"fase":"offline"})"},
      {"status registro", to_json(StatusServidor{FaseServidor::Offline, reg, {}}),
       R"({"erro":{"codigo":"invalid_request","tipo":"registro"},"fase":"offline"})"},
      {"identidade", to_json(IdentidadeUi{alvo, "Sala"}),
       R"({"deviceId":123456789,"nome":"Sala"})"},
      {"enviando", to_json(call(CallStage::Etapa::Enviando, false)),
       R"({"alvo":123456789,"etapa":"enviando"})"},
      {"aguardando", to_json(call(CallStage::Etapa::AguardandoAceite)),
       R"({"alvo":123456789,"etapa":"aguardando_aceite","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"conectando", to_json(call(CallStage::Etapa::Conectando)),
       R"({"alvo":123456789,"etapa":"conectando","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"verificando", to_json(call(CallStage::Etapa::VerificandoSenha)),
       R"({"alvo":123456789,"etapa":"verificando_senha","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"senha incorreta", to_json(senha),
       R"({"alvo":123456789,"attemptsLeft":3,"etapa":"senha_incorreta","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"autenticada", to_json(call(CallStage::Etapa::Autenticada)),
       R"({"alvo":123456789,"etapa":"autenticada","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"falhou sem id", to_json(falhou_sem_id),
       R"({"alvo":123456789,"erro":{"codigo":"self_target","tipo":"sessao"},"etapa":"falhou"})"},
      {"falhou recusado", to_json(falhou(ErroChamada::recusado(RejectReason::Locked))),
       R"({"alvo":123456789,"erro":{"motivo":"locked","tipo":"recusado"},"etapa":"falhou","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"falhou bloqueado", to_json(falhou(ErroChamada::bloqueado(600))),
       R"({"alvo":123456789,"erro":{"lockedForSecs":600,"tipo":"bloqueado"},"etapa":"falhou","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"falhou encerrada", to_json(falhou(ErroChamada::encerrada(EndReason::Timeout))),
       R"({"alvo":123456789,"erro":{"motivo":"timeout","tipo":"encerrada"},"etapa":"falhou","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"falhou conexao", to_json(falhou(ErroChamada::conexao())),
       R"({"alvo":123456789,"erro":{"tipo":"conexao"},"etapa":"falhou","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"falhou offline", to_json(falhou(ErroChamada::servidor_offline())),
       R"({"alvo":123456789,"erro":{"tipo":"servidor_offline"},"etapa":"falhou","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"pedido", to_json(PedidoAcesso{s, alvo, "Ana", 60000, std::nullopt}),
       R"({"deId":123456789,"deNome":"Ana","expiraEm":60000,"sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"pedido conta",
       to_json(PedidoAcesso{s, alvo, "Ana", 1, ContaSolicitante{"Ana S", std::nullopt}}),
       R"({"conta":{"nome":"Ana S"},"deId":123456789,"deNome":"Ana","expiraEm":1,"sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"pedido encerrado", to_json(PedidoEncerrado{s, EndReason::Timeout}),
       R"({"motivo":"timeout","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"iniciada", to_json(iniciada),
       R"({"codigoVerificacao":"0042","conexao":null,"iniciadaEm":1700,"papel":"controller","parceiro":{"id":123456789,"nome":null},"sessionId":"ab000000-0000-0000-0000-000000000007","tipo":"iniciada"})"},
      {"iniciada host", to_json(iniciada_host),
       R"({"codigoVerificacao":"7","conexao":"relay","iniciadaEm":5,"papel":"controlled","parceiro":{"id":123456789,"nome":"PC"},"sessionId":"ab000000-0000-0000-0000-000000000007","tipo":"iniciada"})"},
      {"conexao", to_json(conexao),
       R"({"conexao":"relay","sessionId":"ab000000-0000-0000-0000-000000000007","tipo":"conexao"})"},
      {"encerrada", to_json(encerrada),
       R"({"motivo":"peer_disconnected","origem":"remoto","papel":"controlled","sessionId":"ab000000-0000-0000-0000-000000000007","tipo":"encerrada"})"},
      {"bloqueio", to_json(AvisoBloqueio{600}), R"({"bloqueadoPorSecs":600})"},
      {"oferta", to_json(OfertaWebrtc{s, SdpInit{TipoSdp::Offer, "v=0\r\n"}, {stun, turn}, true}),
       R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]},{"credential":"p","urls":["turn:127.0.0.1:3478","turns:127.0.0.1"],"username":"u"}],"oferta":{"sdp":"v=0\r\n","type":"offer"},"relayOnly":true,"sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"candidato", to_json(CandidatoWebrtc{s, full}),
       R"({"candidato":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"uf"},"sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"candidato nulls", to_json(CandidatoWebrtc{s, bare}),
       R"({"candidato":{"candidate":"c","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null},"sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"candidato fim", to_json(CandidatoWebrtc{s, std::nullopt}),
       R"({"candidato":null,"sessionId":"ab000000-0000-0000-0000-000000000007"})"},
      {"control-enviar", control_send_payload(s, R"({"type":"pake.msg"})"),
       R"({"mensagem":"{\"type\":\"pake.msg\"}","sessionId":"ab000000-0000-0000-0000-000000000007"})"},
  };
  // dump() without an indent writes no white space, so the comparison covers key order and spacing
  // as well as the values.
  for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.text) << c.name;
  EXPECT_EQ(session_id_text(s), kSid);
}

TEST(SessaoVocab, EveryCommandErrorCode) {
  const std::pair<CodigoErro, const char*> codes[] = {
      {CodigoErro::ServidorOffline, "servidor_offline"},
      {CodigoErro::IdInvalido, "id_invalido"},
      {CodigoErro::ChamadaEmAndamento, "chamada_em_andamento"},
      {CodigoErro::SessaoInexistente, "sessao_inexistente"},
      {CodigoErro::SessaoEmAndamento, "sessao_em_andamento"},
      {CodigoErro::SemAtualizacao, "sem_atualizacao"},
      {CodigoErro::ElevacaoRecusada, "elevacao_recusada"},
      {CodigoErro::SenhaCurta, "senha_curta"},
      {CodigoErro::Interno, "interno"},
  };
  // With no detail the `detalhe` key is absent, so the whole body is the one code.
  for (auto [code, text] : codes)
    EXPECT_EQ(to_json(CommandError{code, std::nullopt}).dump(),
              std::string(R"({"codigo":")") + text + "\"}");
  EXPECT_EQ(to_json(CommandError{CodigoErro::Interno, "esperava answer"}).dump(),
            R"({"codigo":"interno","detalhe":"esperava answer"})");
  // The debug name is the enumerator's spelling, not the snake_case code sent in the error body.
  EXPECT_EQ(debug_name(CodigoErro::ServidorOffline), "ServidorOffline");
}

TEST(SessaoVocab, SnapshotIsWrittenInListedOrder) {
  // The default snapshot shows two treatments of absence: the three empty top-level parts are
  // written as null, while the empty `erro` and `proximaTentativa` inside `servidor` are left out.
  EstadoUi empty;
  EXPECT_EQ(estado_ui_text(empty),
            R"({"servidor":{"fase":"conectando"},"identidade":null,"pedido":null,"sessao":null})");
  EstadoUi full;
  full.servidor = StatusServidor{FaseServidor::Offline, ErroServidor{}, 9};
  ErroServidor auth;
  auth.tipo = ErroServidor::Tipo::Autenticacao;
  auth.auth = AuthErrorCode::Replaced;
  // Replaces the default error given two statements earlier. In the snapshot `tipo` comes before
  // `codigo`, the opposite of the sorted event payload, so this error reveals which writer was
  // used.
  full.servidor.erro = auth;
  full.identidade = IdentidadeUi{DeviceId{123456789}, "Sala"};
  full.pedido = PedidoAcesso{sid(7), DeviceId{987654321}, "Ana", 60000,
                             ContaSolicitante{"Ana S", "data:image/png;base64,AA=="}};
  full.sessao = SessaoAtual{sid(7), SessionRole::Controlled, Parceiro{DeviceId{987654321}, "Ana"},
                            77,     TipoConexao::Direto,     "0042"};
  // The adjacent raw strings join into one text with nothing between them, so each piece must
  // carry its own comma.
  EXPECT_EQ(
      estado_ui_text(full),
      R"({"servidor":{"fase":"offline","erro":{"tipo":"autenticacao","codigo":"replaced"},"proximaTentativa":9},)"
      R"("identidade":{"deviceId":123456789,"nome":"Sala"},)"
      R"("pedido":{"sessionId":"ab000000-0000-0000-0000-000000000007","deId":987654321,"deNome":"Ana","expiraEm":60000,"conta":{"nome":"Ana S","foto":"data:image/png;base64,AA=="}},)"
      R"("sessao":{"sessionId":"ab000000-0000-0000-0000-000000000007","papel":"controlled","parceiro":{"id":987654321,"nome":"Ana"},"iniciadaEm":77,"conexao":"direto","codigoVerificacao":"0042"}})");
}

// Builds just enough of a PNG for its size to be read: signature, IHDR length and name, then width
// and height. There is no checksum or pixel data, so the tests that accept it hold only while the
// probe does not ask for them.
std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                 0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // Big-endian, highest byte first: 513 becomes 0, 0, 2, 1.
  for (auto v : {w, h})
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
  b.resize(40, 0);
  return b;
}

TEST(SessaoVocab, PartnerInfoRules) {
  using signaling::Photo;
  using signaling::PhotoType;
  using signaling::RequesterAccount;
  // Exactly at the default name limit. One more letter refuses the whole account, even when a
  // valid photo comes with it.
  std::string sixty(60, 'a');
  struct Row {
    const char* name;
    RequesterAccount in;
    // nullopt means that no account is shown at all. A photo that is refused costs only the photo
    // and leaves the name, whereas a refused name drops both.
    std::optional<ContaSolicitante> out;
  };
  auto png_url = photo_data_url(PhotoKind::Png, png(10, 10));
  // The literals are split after the hex escapes because such an escape takes every hex digit that
  // follows, and 'B' is one. U+0085 counts both as white space and as a control character: at the
  // end it is trimmed away before the check, inside the name it refuses it. A blank name is
  // accepted only together with a usable photo.
  const Row rows[] = {
      {"plain", {"  Ana  ", std::nullopt}, ContaSolicitante{"Ana", std::nullopt}},
      {"60 chars kept", {sixty, std::nullopt}, ContaSolicitante{sixty, std::nullopt}},
      {"61 chars dropped", {sixty + "b", Photo{PhotoType::Png, png(10, 10)}}, std::nullopt},
      {"DEL dropped",
       {"A\x7F"
        "B",
        std::nullopt},
       std::nullopt},
      {"U+0085 inside dropped",
       {"A\xC2\x85"
        "B",
        std::nullopt},
       std::nullopt},
      {"U+0085 at end trimmed", {"AB\xC2\x85", std::nullopt}, ContaSolicitante{"AB", std::nullopt}},
      {"nbsp inside kept",
       {"A\xC2\xA0"
        "B",
        std::nullopt},
       ContaSolicitante{"A\xC2\xA0"
                        "B",
                        std::nullopt}},
      {"spaces with photo",
       {"   ", Photo{PhotoType::Png, png(10, 10)}},
       ContaSolicitante{"", png_url}},
      {"spaces without photo", {"   ", std::nullopt}, std::nullopt},
      {"png declared jpeg",
       {"Ana", Photo{PhotoType::Jpeg, png(10, 10)}},
       ContaSolicitante{"Ana", std::nullopt}},
      {"too wide",
       {"Ana", Photo{PhotoType::Png, png(513, 10)}},
       ContaSolicitante{"Ana", std::nullopt}},
      {"unknown type",
       {"Ana", Photo{PhotoType::Unknown, png(10, 10)}},
       ContaSolicitante{"Ana", std::nullopt}},
      {"invalid utf8", {"A\xFF", std::nullopt}, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(build_partner_info(r.in), r.out) << r.name;
  EXPECT_TRUE(png_url.starts_with("data:image/png;base64,iVBORw0KGgo"));
  // Three bytes fill exactly four base64 characters, so no padding is expected here.
  EXPECT_EQ(photo_data_url(PhotoKind::Other, {1, 2, 3}),
            "data:application/octet-stream;base64,AQID");
}

TEST(SessaoVocab, PhotoProbe) {
  // Both limits at once: 512 is the largest side accepted and 1 the smallest.
  EXPECT_EQ(probe_photo(png(512, 1)), PhotoKind::Png);
  EXPECT_EQ(probe_photo(png(0, 1)), std::nullopt);
  auto big = png(10, 10);
  // One byte over the limit of 65536. The header still says 10 by 10, so the length alone causes
  // the refusal.
  big.resize(65537);
  EXPECT_EQ(probe_photo(big), std::nullopt);
  // The size stands in the second segment: a probe has to step over the first by its length of 4,
  // which includes the two length bytes, to reach the frame header with height 20 and width 30.
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4,  0, 0, 0xFF, 0xC0, 0,
                                    11,   8,    0,    20,   0, 30, 1, 0, 0,    0};
  EXPECT_EQ(probe_photo(jpeg), PhotoKind::Jpeg);
  // The extended WebP header stores each side less one in three little-endian bytes, so the two 9s
  // mean 10 by 10. The RIFF size is left at zero, and the probe is expected to accept that.
  std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 0,   0,   0,  0, 'W', 'E',
                                    'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0,   0,
                                    0,   0,   0,   0,   9,   0,   0,  9, 0,   0};
  EXPECT_EQ(probe_photo(webp), PhotoKind::Webp);
  // Unrecognised bytes give nullopt, not PhotoKind::Other.
  EXPECT_EQ(probe_photo({1, 2, 3}), std::nullopt);
}

TEST(SessaoVocab, ArgumentNamesAreCaseSensitive) {
  EXPECT_EQ(tipo_conexao_from("relay"), TipoConexao::Relay);
  EXPECT_EQ(tipo_conexao_from("Relay"), std::nullopt);
  EXPECT_EQ(estado_webrtc_from("failed"), EstadoWebrtc::Failed);
  EXPECT_EQ(motivo_recusa_from("timeout"), MotivoRecusa::Timeout);
  EXPECT_EQ(tipo_sdp_from("answer"), TipoSdp::Answer);
  // A real WebRTC description type, but TipoSdp has no variant for it, so the reader must refuse
  // it rather than map it to Answer.
  EXPECT_EQ(tipo_sdp_from("pranswer"), std::nullopt);
}

}  // namespace
}  // namespace ondix::app::sessao
