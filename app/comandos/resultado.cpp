#include "app/comandos/resultado.h"

namespace ondix::app {

std::string_view codigo_text(CodigoErro c) {
  switch (c) {
    case CodigoErro::servidor_offline:
      return "servidor_offline";
    case CodigoErro::id_invalido:
      return "id_invalido";
    case CodigoErro::chamada_em_andamento:
      return "chamada_em_andamento";
    case CodigoErro::sessao_inexistente:
      return "sessao_inexistente";
    case CodigoErro::sessao_em_andamento:
      return "sessao_em_andamento";
    case CodigoErro::sem_atualizacao:
      return "sem_atualizacao";
    case CodigoErro::elevacao_recusada:
      return "elevacao_recusada";
    case CodigoErro::senha_curta:
      return "senha_curta";
    case CodigoErro::interno:
      return "interno";
  }
  return "interno";
}

Json to_json(const CommandError& e) {
  Json j = Json::object();
  j["codigo"] = codigo_text(e.codigo);
  if (e.detalhe) j["detalhe"] = *e.detalhe;
  return j;
}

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
