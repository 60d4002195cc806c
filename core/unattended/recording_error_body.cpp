#include "core/unattended/recording_error_body.h"

namespace ondix::gravacao {

std::variant<nlohmann::json, std::string> serialize_recording_error_body(
    const RecordingErrorBody& body) {
  try {
    nlohmann::json j = nlohmann::json::object();
    j["codigo"] = std::string(body.codigo);
    return j;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

nlohmann::json recording_error_value(std::string_view codigo) {
  auto r = serialize_recording_error_body(RecordingErrorBody{codigo});
  if (auto* j = std::get_if<nlohmann::json>(&r)) return std::move(*j);
  return nlohmann::json(std::get<std::string>(r));
}

}  // namespace ondix::gravacao
