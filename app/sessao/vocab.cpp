/*
 * Turns session values into the names and JSON objects that the windows read, and checks the name
 * and photo a requester sends. Enumerators become text through tables indexed by their value, and
 * some of these tables are also searched to parse text. The to_json overloads build the single
 * payloads; estado_ui_text combines several of them into one snapshot with a fixed key order.
 * Requester data passes through trimming, name checks and photo probing before build_partner_info
 * accepts it. Nothing is kept between calls.
 */
#include "app/sessao/vocab.h"

#include "core/base/base64.h"

#include <chrono>
#include <limits>

namespace ondix::app::sessao {
namespace {

// In these tables the position is the enumerator's value, so a name and its enumerator must be
// added or moved together.
constexpr std::string_view kFases[] = {"registrando", "conectando", "online", "reconectando",
                                       "offline"};
constexpr std::string_view kConexoes[] = {"direto", "relay"};
constexpr std::string_view kEstados[] = {"new",          "connecting", "connected",
                                         "disconnected", "failed",     "closed"};
constexpr std::string_view kMotivos[] = {"user_rejected", "timeout"};
constexpr std::string_view kSdp[] = {"offer", "answer"};
constexpr std::string_view kOrigens[] = {"local", "remoto"};

// Exact, case-sensitive search; the index found becomes the enumerator. "relay" is at index 1 of
// kConexoes, for example. Unknown text gives an empty result instead of a default.
template <class E, std::size_t N>
std::optional<E> from_names(std::string_view s, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}
// There is no range check: the value must be one of the named enumerators.
template <class E, std::size_t N>
std::string str(E v, const std::string_view (&names)[N]) {
  return std::string(names[static_cast<std::size_t>(v)]);
}

// The service's own names for its values.
std::string wire(auto v) { return std::string(signaling::to_string(v)); }

std::string role(SessionRole r) { return wire(r); }
std::string end_reason(EndReason r) { return wire(r); }

// Writes null for a missing text, so the key is always present. Other optional fields in this code
// are left out instead.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// UTF-8 decoding of one scalar value; false on malformed input.
bool next_scalar(std::string_view s, std::size_t& i, char32_t& out) {
  // The caller must ensure i < s.size(). On failure neither i nor out changes.
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte in first
  // place matches no pattern, gives 0 and is refused.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  // Keeps the payload bits of the first byte; each further byte adds six. C3 A9 gives 3, then 3 <<
  // 6 | 0x29 = 0xE9, the letter é.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 2) return false;
    c = (c << 6) | (cb & 0x3F);
  }
  // The smallest value allowed for each length, which refuses overlong forms: C0 80 decodes to 0,
  // below 0x80. Surrogates and values above 0x10FFFF aren't scalar values either.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += len;
  out = c;
  return true;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Neither this nor le24 checks the size, so callers must first make sure that all the bytes read
// exist.
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t le24(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16;
}

}  // namespace

std::string_view to_string(FaseServidor v) { return kFases[static_cast<int>(v)]; }
std::string_view to_string(TipoConexao v) { return kConexoes[static_cast<int>(v)]; }
std::string_view to_string(EstadoWebrtc v) { return kEstados[static_cast<int>(v)]; }
std::string_view to_string(MotivoRecusa v) { return kMotivos[static_cast<int>(v)]; }
std::string_view to_string(TipoSdp v) { return kSdp[static_cast<int>(v)]; }
std::string_view to_string(Origem v) { return kOrigens[static_cast<int>(v)]; }
std::optional<TipoConexao> tipo_conexao_from(std::string_view s) {
  return from_names<TipoConexao>(s, kConexoes);
}
std::optional<EstadoWebrtc> estado_webrtc_from(std::string_view s) {
  return from_names<EstadoWebrtc>(s, kEstados);
}
std::optional<MotivoRecusa> motivo_recusa_from(std::string_view s) {
  return from_names<MotivoRecusa>(s, kMotivos);
}
std::optional<TipoSdp> tipo_sdp_from(std::string_view s) { return from_names<TipoSdp>(s, kSdp); }

// Lower-case text in the 8-4-4-4-12 layout: the dashes come before bytes 4, 6, 8 and 10, and 32
// digits plus 4 dashes make the reserved 36.
std::string session_id_text(const SessionId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id.bytes[i] >> 4]);
    out.push_back(kHex[id.bytes[i] & 0xF]);
  }
  return out;
}

// Compares only the detail that belongs to the error's type, so a leftover value in the other
// field doesn't make two errors differ.
bool ErroServidor::operator==(const ErroServidor& o) const {
  if (tipo != o.tipo) return false;
  if (tipo == Tipo::Autenticacao) return auth == o.auth;
  if (tipo == Tipo::Registro) return registro == o.registro;
  return true;
}

Json to_json(const CommandError& v) { return v.to_json(); }

// Missing values are left out, not written as null. An unreachable server has no "codigo", while
// the other two kinds do.
Json to_json(const StatusServidor& v) {
  Json j{{"fase", to_string(v.fase)}};
  if (v.erro) {
    switch (v.erro->tipo) {
      case ErroServidor::Tipo::Inacessivel:
        j["erro"] = {{"tipo", "inacessivel"}};
        break;
      case ErroServidor::Tipo::Autenticacao:
        j["erro"] = {{"tipo", "autenticacao"}, {"codigo", wire(v.erro->auth)}};
        break;
      case ErroServidor::Tipo::Registro:
        j["erro"] = {{"tipo", "registro"}, {"codigo", v.erro->registro}};
        break;
    }
  }
  if (v.proxima_tentativa) j["proximaTentativa"] = *v.proxima_tentativa;
  return j;
}

Json to_json(const IdentidadeUi& v) {
  return Json{{"deviceId", v.device_id.value}, {"nome", v.nome}};
}

// The type decides which field is meaningful, and only that one is written.
Json to_json(const ErroChamada& v) {
  using T = ErroChamada::Tipo;
  switch (v.tipo) {
    case T::Sessao:
      return {{"tipo", "sessao"}, {"codigo", wire(v.codigo)}};
    case T::Recusado:
      return {{"tipo", "recusado"}, {"motivo", wire(v.recusa)}};
    case T::Bloqueado:
      return {{"tipo", "bloqueado"}, {"lockedForSecs", v.locked_for_secs}};
    case T::Encerrada:
      return {{"tipo", "encerrada"}, {"motivo", end_reason(v.motivo)}};
    case T::Conexao:
      return {{"tipo", "conexao"}};
    case T::ServidorOffline:
      return {{"tipo", "servidor_offline"}};
  }
  return {};
}

Json to_json(const CallStage& v) {
  using E = CallStage::Etapa;
  static constexpr std::string_view kEtapas[] = {
      "enviando",        "aguardando_aceite", "conectando", "verificando_senha",
      "senha_incorreta", "autenticada",       "falhou"};
  Json j{{"etapa", str(v.etapa, kEtapas)}, {"alvo", v.alvo.value}};
  // While the request is still being sent, no ID is shown even if one is set. A call that fails
  // before receiving its ID has no "sessionId" key either.
  if (v.etapa != E::Enviando && v.session_id) j["sessionId"] = session_id_text(*v.session_id);
  if (v.etapa == E::SenhaIncorreta) j["attemptsLeft"] = v.attempts_left;
  if (v.etapa == E::Falhou) j["erro"] = to_json(v.erro);
  return j;
}

Json to_json(const PedidoAcesso& v) {
  Json j{{"sessionId", session_id_text(v.session_id)},
         {"deId", v.de_id.value},
         {"deNome", v.de_nome},
         {"expiraEm", v.expira_em}};
  if (v.conta) {
    Json c{{"nome", v.conta->nome}};
    if (v.conta->foto) c["foto"] = *v.conta->foto;
    j["conta"] = std::move(c);
  }
  return j;
}

Json to_json(const PedidoEncerrado& v) {
  return {{"sessionId", session_id_text(v.session_id)}, {"motivo", end_reason(v.motivo)}};
}

// The started event carries the whole session record. The connection event takes its path from the
// event, not from the record, and the ended event adds the reason and who ended it.
Json to_json(const SessionEvent& v) {
  const auto& s = v.sessao;
  switch (v.tipo) {
    case SessionEvent::Tipo::Iniciada:
      return {{"tipo", "iniciada"},
              {"sessionId", session_id_text(s.session_id)},
              {"papel", role(s.papel)},
              {"parceiro", {{"id", s.parceiro.id.value}, {"nome", opt_text(s.parceiro.nome)}}},
              {"iniciadaEm", s.iniciada_em},
              {"conexao", s.conexao ? Json(to_string(*s.conexao)) : Json(nullptr)},
              {"codigoVerificacao", s.codigo_verificacao}};
    case SessionEvent::Tipo::Conexao:
      return {{"tipo", "conexao"},
              {"sessionId", session_id_text(s.session_id)},
              {"conexao", to_string(v.conexao)}};
    case SessionEvent::Tipo::Encerrada:
      return {{"tipo", "encerrada"},
              {"sessionId", session_id_text(s.session_id)},
              {"papel", role(s.papel)},
              {"motivo", end_reason(v.motivo)},
              {"origem", to_string(v.origem)}};
  }
  return {};
}

Json to_json(const OfertaWebrtc& v) {
  Json servers = Json::array();
  for (const auto& s : v.ice_servers) {
    // User name and credential appear only when set, so a server without them has just "urls".
    Json o{{"urls", s.urls}};
    if (s.username) o["username"] = *s.username;
    if (s.credential) o["credential"] = *s.credential;
    servers.push_back(std::move(o));
  }
  return {{"sessionId", session_id_text(v.session_id)},
          {"oferta", {{"type", to_string(v.oferta.type)}, {"sdp", v.oferta.sdp}}},
          {"iceServers", std::move(servers)},
          {"relayOnly", v.relay_only}};
}

// The keys are those of the browser's candidate dictionary. The index is tested for presence, not
// for its value, because 0 is a valid media line and must not become null.
Json ice_candidate_init_json(const IceCandidateInit& c) {
  return {{"candidate", c.candidate},
          {"sdpMid", opt_text(c.sdp_mid)},
          {"sdpMLineIndex", c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json(nullptr)},
          {"usernameFragment", opt_text(c.username_fragment)}};
}

// A missing candidate is written as null and marks the end of the candidates.
Json to_json(const CandidatoWebrtc& v) {
  return {{"sessionId", session_id_text(v.session_id)},
          {"candidato", v.candidato ? ice_candidate_init_json(*v.candidato) : Json(nullptr)}};
}

Json to_json(const AvisoBloqueio& v) { return {{"bloqueadoPorSecs", v.bloqueado_por_secs}}; }

// The message stays a string inside the payload; it isn't parsed, so JSON text in it ends up
// escaped.
Json control_send_payload(const SessionId& id, std::string mensagem) {
  return {{"sessionId", session_id_text(id)}, {"mensagem", std::move(mensagem)}};
}

std::string estado_ui_text(const EstadoUi& v) {
  // Written in the listed key order, nested records included.
  auto ordered = [](const Json& j, std::initializer_list<const char*> keys) {
    // Json sorts its keys, so the wanted ones are copied by name into an ordered object, skipping
    // any that are absent. Going through text converts the values, but nested objects still arrive
    // sorted, which is why the caller orders them again.
    OrderedJson o = OrderedJson::object();
    for (const char* k : keys)
      if (j.contains(k)) o[k] = OrderedJson::parse(j.at(k).dump());
    return o;
  };
  OrderedJson out = OrderedJson::object();
  out["servidor"] = ordered(to_json(v.servidor), {"fase", "erro", "proximaTentativa"});
  if (v.servidor.erro) {
    out["servidor"]["erro"] = ordered(to_json(v.servidor).at("erro"), {"tipo", "codigo"});
  }
  // Identity, request and session are written as null when missing, so the snapshot always has the
  // same four top-level keys.
  out["identidade"] =
      v.identidade ? ordered(to_json(*v.identidade), {"deviceId", "nome"}) : OrderedJson(nullptr);
  if (v.pedido) {
    auto p = ordered(to_json(*v.pedido), {"sessionId", "deId", "deNome", "expiraEm", "conta"});
    if (v.pedido->conta) p["conta"] = ordered(to_json(*v.pedido).at("conta"), {"nome", "foto"});
    out["pedido"] = std::move(p);
  } else {
    out["pedido"] = nullptr;
  }
  if (v.sessao) {
    // Borrows the started event's JSON for the session. Its "tipo" disappears because it isn't in
    // the key list.
    SessionEvent e{SessionEvent::Tipo::Iniciada, *v.sessao};
    Json j = to_json(e);
    auto s = ordered(
        j, {"sessionId", "papel", "parceiro", "iniciadaEm", "conexao", "codigoVerificacao"});
    s["parceiro"] = ordered(j.at("parceiro"), {"id", "nome"});
    out["sessao"] = std::move(s);
  } else {
    out["sessao"] = nullptr;
  }
  return out.dump();
}

std::uint64_t epoch_millis() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a huge unsigned number.
  if (d.count() < 0) return 0;
  auto ms = duration_cast<milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string photo_data_url(PhotoKind kind, const std::vector<std::uint8_t>& bytes) {
  // The table follows the order of PhotoKind, which serves as the index.
  static constexpr std::string_view kMime[] = {"image/jpeg", "image/png", "image/webp",
                                               "application/octet-stream"};
  std::string out = "data:";
  out += kMime[static_cast<int>(kind)];
  out += ";base64,";
  out += base64_encode(bytes);
  return out;
}

// Identifies the format from the leading bytes and reads the dimensions without decoding the
// picture. Accepts at most 65536 bytes and sides from 1 to 512, so 512x512 passes and 513x1
// doesn't.
std::optional<PhotoKind> probe_photo(const std::vector<std::uint8_t>& b) {
  if (b.size() > 65536) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  std::optional<PhotoKind> kind;
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 24 bytes cover the signature (8), the chunk length and type (4 each), and the width and height
  // (4 each). The size test must come first, as the later ones read those bytes.
  if (b.size() >= 24 && std::equal(std::begin(kPng), std::end(kPng), b.begin()) &&
      std::string_view(reinterpret_cast<const char*>(&b[12]), 4) == "IHDR") {
    // Two big-endian halves form each 32-bit side: 00 00 02 00 gives 512.
    w = static_cast<std::uint32_t>(be16(b, 16)) << 16 | be16(b, 18);
    h = static_cast<std::uint32_t>(be16(b, 20)) << 16 | be16(b, 22);
    kind = PhotoKind::Png;
  } else if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    // Walk the segments up to the first start-of-frame marker.
    std::size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF) {
      std::uint8_t m = b[i + 1];
      // These markers stand alone, with no length field, so only their two bytes are skipped.
      if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        i += 2;
        continue;
      }
      // The length includes its own two bytes, so a value below 2 is invalid. The next marker is
      // at i + 2 + len.
      std::size_t len = be16(b, i + 2);
      if (len < 2) return std::nullopt;
      // C4, C8 and CC lie within the start-of-frame range but mark other segments, which hold no
      // dimensions.
      bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
      if (sof) {
        // After the marker, the length and one precision byte, the height is at i + 5 and the
        // width at i + 7. The last byte read is therefore i + 8.
        if (i + 9 > b.size()) return std::nullopt;
        h = be16(b, i + 5);
        w = be16(b, i + 7);
        kind = PhotoKind::Jpeg;
        break;
      }
      i += 2 + len;
    }
  } else if (b.size() >= 30 &&
             std::string_view(reinterpret_cast<const char*>(b.data()), 4) == "RIFF" &&
             std::string_view(reinterpret_cast<const char*>(&b[8]), 4) == "WEBP") {
    // The type of the first chunk is at byte 12 and its data begins at 20. Each of the three
    // variants stores its size differently.
    std::string_view chunk(reinterpret_cast<const char*>(&b[12]), 4);
    if (chunk == "VP8 " && b[23] == 0x9D && b[24] == 0x01 && b[25] == 0x2A) {
      // The side is in the low 14 bits; the upper two bits are a scaling hint and are masked off.
      w = (b[26] | b[27] << 8) & 0x3FFF;
      h = (b[28] | b[29] << 8) & 0x3FFF;
    } else if (chunk == "VP8L" && b[20] == 0x2F) {
      // Two adjacent 14-bit fields hold width and height, each less one: a stored 511 means 512.
      std::uint32_t bits =
          b[21] | b[22] << 8 | b[23] << 16 | static_cast<std::uint32_t>(b[24]) << 24;
      w = (bits & 0x3FFF) + 1;
      h = ((bits >> 14) & 0x3FFF) + 1;
    } else if (chunk == "VP8X") {
      // The canvas sides are 24-bit values, also stored less one. The second ends at byte 29,
      // which explains the minimum of 30 bytes.
      w = le24(b, 24) + 1;
      h = le24(b, 27) + 1;
    } else {
      return std::nullopt;
    }
    kind = PhotoKind::Webp;
  }
  // Also catches a JPEG whose segments ended before a frame header, since its kind is still empty.
  if (!kind || w < 1 || h < 1 || w > 512 || h > 512) return std::nullopt;
  return kind;
}

// An empty result means malformed UTF-8; an empty string means that the text was valid but blank.
// Callers depend on this difference.
std::optional<std::string> trim_unicode(std::string_view text) {
  // The whole text is decoded first, which checks all of it and lets the end be trimmed by
  // character rather than by byte.
  std::vector<std::pair<std::size_t, char32_t>> scalars;  // byte offset, value
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = 0;
    if (!next_scalar(text, i, c)) return std::nullopt;
    scalars.emplace_back(at, c);
  }
  std::size_t first = 0, last = scalars.size();
  while (first < last && is_space(scalars[first].second)) ++first;
  while (last > first && is_space(scalars[last - 1].second)) --last;
  if (first == last) return std::string();
  std::size_t begin = scalars[first].first;
  // The end is where the first dropped character begins, so a last character of several bytes
  // stays whole. For " Ana " the kept range is 1 to 4.
  std::size_t end = last < scalars.size() ? scalars[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

// Counts characters, not bytes, after trimming. A tab or newline at either end is white space and
// is removed, but one inside the name, like any other control character, rejects the whole name.
std::optional<std::string> checked_display_name(std::string_view text, std::size_t max_chars) {
  auto trimmed = trim_unicode(text);
  if (!trimmed) return std::nullopt;
  std::size_t count = 0, i = 0;
  while (i < trimmed->size()) {
    char32_t c = 0;
    // The result needs no check: trim_unicode has already decoded this text, so i advances each
    // time.
    next_scalar(*trimmed, i, c);
    if (is_control(c) || ++count > max_chars) return std::nullopt;
  }
  return trimmed;
}

// An invalid name discards the whole account, while an unusable photo is dropped and the name
// kept.
std::optional<ContaSolicitante> build_partner_info(const signaling::RequesterAccount& account) {
  auto nome = checked_display_name(account.display_name);
  if (!nome) return std::nullopt;
  std::optional<std::string> foto;
  if (account.photo) {
    using signaling::PhotoType;
    std::optional<PhotoKind> declared;
    switch (account.photo->content_type) {
      case PhotoType::Jpeg:
        declared = PhotoKind::Jpeg;
        break;
      case PhotoType::Png:
        declared = PhotoKind::Png;
        break;
      case PhotoType::Webp:
        declared = PhotoKind::Webp;
        break;
      case PhotoType::Unknown:
        break;
    }
    auto found = probe_photo(account.photo->data);
    // The declared type must match what the bytes show. A PNG declared as JPEG is left out, as is
    // a photo of unknown type, for which declared stays empty.
    if (declared && found && *declared == *found)
      foto = photo_data_url(*found, account.photo->data);
  }
  // An account with a blank name is still worth showing if it has a photo; with neither there is
  // nothing to show.
  if (nome->empty() && !foto) return std::nullopt;
  return ContaSolicitante{std::move(*nome), std::move(foto)};
}

}  // namespace ondix::app::sessao
