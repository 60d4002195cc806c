// The error body of the recording commands (ox_gravacao_iniciar, _bloco, _finalizar, _mostrar):
// {"codigo": <code>} and nothing else. The web UI reads only "codigo"; a rejection without a
// string "codigo" counts there as "outro".
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace ondix::gravacao {

// The codes the recording commands use.
namespace codigo {
inline constexpr std::string_view kSemPasta = "sem_pasta";
inline constexpr std::string_view kDiscoCheio = "disco_cheio";
inline constexpr std::string_view kInvalido = "invalido";
inline constexpr std::string_view kSemGravacao = "sem_gravacao";
inline constexpr std::string_view kVazia = "vazia";
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kSemSessao = "sem_sessao";
}  // namespace codigo

// Borrows the code text; the JSON value made from it owns a copy.
struct RecordingErrorBody {
  std::string_view codigo;
};

// The JSON object {"codigo": …}, or the serialization error's text.
std::variant<nlohmann::json, std::string> serialize_recording_error_body(
    const RecordingErrorBody& body);

// What the recording commands hand to the IPC layer as their error: the object above, or, should
// serialization fail, a JSON string holding the failure's text.
nlohmann::json recording_error_value(std::string_view codigo);

}  // namespace ondix::gravacao
