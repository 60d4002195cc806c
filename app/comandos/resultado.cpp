/*
 * Builds the two JSON error bodies; an absent optional leaves its key out, so the page never sees
 * a null there.
 */
#include "app/comandos/resultado.h"

namespace ondix::app {

Json to_json(const AccountError& e) {
  Json j = Json::object();
  j["codigo"] = e.codigo;
  if (e.tentar_em_secs) j["tentarEmSecs"] = *e.tentar_em_secs;
  return j;
}

Json to_json(const CodedError& e) {
  Json j = Json::object();
  j["codigo"] = e.codigo;
  if (e.detalhe) j["detalhe"] = *e.detalhe;
  return j;
}

}  // namespace ondix::app
