/*
 * Turns signaling errors into text: a debug form for logs, with free text passed through
 * debug_quote so that it stays on one line, and Portuguese sentences for failed sends.
 */
#include "core/signaling/errors.h"

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace ondix::signaling {

std::string debug_quote(std::string_view text) {
  // Judged once for the whole text: a single bad byte makes every byte from 0x80 up an escape, so
  // é followed by 0xff gives \xc3\xa9\xff.
  const bool is_utf8 = utf8::valid(text);
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, because a negative char would pass the test for control characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else if (c >= 0x80 && !is_utf8)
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
    case Kind::ConnectFailed:
      return "ConnectFailed(" + debug_quote(text) + ")";
    case Kind::Closed:
      // A close without a code prints None, keeping it distinct from any number.
      return code ? fmt::format("Closed {{ code: Some({}), reason: {} }}", *code, debug_quote(text))
                  : "Closed { code: None, reason: " + debug_quote(text) + " }";
    case Kind::ConnectionLost:
      return "ConnectionLost(" + debug_quote(text) + ")";
    case Kind::IdleTimeout:
      return "IdleTimeout";
    case Kind::AuthTimeout:
      return "AuthTimeout";
    case Kind::Protocol:
      return "Protocol(" + debug_quote(text) + ")";
    case Kind::AuthRejected:
      return fmt::format("AuthRejected({})", debug_name(auth));
  }
  // Reached only for a value outside the enumeration.
  return {};
}

// `detail` appears only for SendFailed and SerializeFailed; the other kinds ignore it.
std::string SignalingSendError::text() const {
  switch (kind) {
    case Kind::NotConnected:
      return "sinalização desconectada";
    case Kind::ClientClosed:
      return "cliente de sinalização encerrado";
    case Kind::SendFailed:
      return fmt::format("falha ao enviar: {}", detail);
    case Kind::SerializeFailed:
      return fmt::format("falha ao serializar mensagem: {}", detail);
    case Kind::ReservedMessage:
      return "mensagem reservada ao próprio cliente";
  }
  return {};
}

}  // namespace ondix::signaling
