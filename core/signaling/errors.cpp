#include "core/signaling/errors.h"

#include <fmt/format.h>

namespace ondix::signaling {

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    if ((len == 2 && b < 0xC2) || (len == 3 && b == 0xE0 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ||
        (len == 3 && b == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) ||
        (len == 4 && (b > 0xF4 || (b == 0xF0 && static_cast<unsigned char>(s[i + 1]) < 0x90) ||
                      (b == 0xF4 && static_cast<unsigned char>(s[i + 1]) >= 0x90))))
      return false;
    i += len;
  }
  return true;
}
}  // namespace

std::string debug_quote(std::string_view text) {
  const bool utf8 = valid_utf8(text);
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else if (c >= 0x80 && !utf8)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string SignalingError::debug() const {
  switch (kind) {
    case Kind::ConnectFailed: return "ConnectFailed(" + debug_quote(text) + ")";
    case Kind::Closed:
      return code ? fmt::format("Closed {{ code: Some({}), reason: {} }}", *code, debug_quote(text))
                  : "Closed { code: None, reason: " + debug_quote(text) + " }";
    case Kind::ConnectionLost: return "ConnectionLost(" + debug_quote(text) + ")";
    case Kind::IdleTimeout: return "IdleTimeout";
    case Kind::AuthTimeout: return "AuthTimeout";
    case Kind::Protocol: return "Protocol(" + debug_quote(text) + ")";
    case Kind::AuthRejected: return fmt::format("AuthRejected({})", debug_name(auth));
  }
  return {};
}

std::string SignalingSendError::text() const {
  switch (kind) {
    case Kind::NotConnected: return "sinalização desconectada";
    case Kind::ClientClosed: return "cliente de sinalização encerrado";
    case Kind::SendFailed: return fmt::format("falha ao enviar: {}", detail);
    case Kind::SerializeFailed: return fmt::format("falha ao serializar mensagem: {}", detail);
    case Kind::ReservedMessage: return "mensagem reservada ao próprio cliente";
  }
  return {};
}

}  // namespace ondix::signaling
