#include "core/signaling/registration.h"

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/signaling/http_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ondix::signaling {
namespace asio = boost::asio;
using identity::DeviceId;
using RegResult = Result<DeviceId, RegistrationError>;

namespace {

spdlog::logger& registration_log() { return log::get("ondix_core::identity"); }

constexpr std::string_view kCodes[] = {"invalid_request", "already_registered", "rate_limited",
                                       "internal", "unknown"};
constexpr std::string_view kDisplay[] = {"InvalidRequest", "AlreadyRegistered", "RateLimited",
                                         "Internal", "Unknown"};

RegistrationError make(RegistrationError::Kind kind) {
  RegistrationError e{};
  e.kind = kind;
  return e;
}

// {"device_id": DeviceId}
std::optional<DeviceId> parse_success(const std::string& body) {
  auto tree = json::read(body);
  if (!tree || !tree->root().is_object()) return std::nullopt;
  std::optional<DeviceId> id;
  for (json::Value v : tree->root()) {
    const std::string_view k = v.key();
    if (k != "device_id") continue;
    if (id || !v.is_u64()) return std::nullopt;
    id = identity::is_valid_device_id(v.u64());
    if (!id) return std::nullopt;
  }
  return id;
}

struct ApiError {
  ApiErrorCode code;
  std::optional<DeviceId> device_id;
};

// {"code": string, "device_id": optional DeviceId}; unknown keys skipped.
std::optional<ApiError> parse_api_error(const std::string& body) {
  auto tree = json::read(body);
  if (!tree || !tree->root().is_object()) return std::nullopt;
  std::optional<ApiErrorCode> code;
  std::optional<DeviceId> id;
  bool seen_id = false;
  for (json::Value v : tree->root()) {
    const std::string_view k = v.key();
    if (k == "code") {
      if (code || !v.is_string()) return std::nullopt;
      code = ApiErrorCode::Unknown;
      for (std::size_t i = 0; i < std::size(kCodes); ++i)
        if (kCodes[i] == v.str()) code = static_cast<ApiErrorCode>(i);
    } else if (k == "device_id") {
      if (seen_id) return std::nullopt;
      seen_id = true;
      if (v.is_null()) continue;
      if (!v.is_u64()) return std::nullopt;
      id = identity::is_valid_device_id(v.u64());
      if (!id) return std::nullopt;
    }
  }
  if (!code) return std::nullopt;
  return ApiError{*code, id};
}

}  // namespace

std::string_view api_error_code_to_string(ApiErrorCode c) { return kCodes[static_cast<int>(c)]; }
std::string_view api_error_code_display(ApiErrorCode c) { return kDisplay[static_cast<int>(c)]; }

std::string RegistrationError::text() const {
  switch (kind) {
    case Kind::Identity:
      return identity ? identity->text() : std::string();
    case Kind::KeyAlreadyRegistered:
      return "chave pública já registrada no servidor";
    case Kind::Refused:
      return fmt::format("servidor recusou o registro (HTTP {}, {})", status,
                         api_error_code_display(code));
    case Kind::UnexpectedResponse:
      return fmt::format("resposta inesperada do servidor (HTTP {})", status);
    case Kind::Network:
      return fmt::format("falha de rede no registro: {}", detail);
    case Kind::Tls:
      return fmt::format("falha ao configurar TLS: {}", detail);
    case Kind::ServerUrl:
      return detail;
  }
  return {};
}

Result<RegistrationClient, RegistrationError> build_api_http_client(const ServerUrl& base_url) {
  RegistrationClient client;
  client.base_url = base_url;
  if (base_url.tls()) {
    auto tls = build_tls_client_config();
    if (!tls) {
      auto e = make(RegistrationError::Kind::Tls);
      e.detail = tls.error();
      return err(std::move(e));
    }
    client.tls = std::move(*tls);
  }
  return client;
}

std::string serialize_register_device_body(const identity::DeviceIdentity& id,
                                           std::string_view version) {
  nlohmann::ordered_json j;
  j["public_key"] = base64_encode(id.key.public_key());
  j["name"] = id.name;
  j["os"] = "linux";
  j["version"] = version;
  return j.dump();
}

RegResult classify_registration_answer(unsigned status, const std::optional<std::string>& body) {
  if (status >= 200 && status <= 299) {
    if (body)
      if (auto id = parse_success(*body)) return *id;
    auto e = make(RegistrationError::Kind::UnexpectedResponse);
    e.status = static_cast<std::uint16_t>(status);
    return err(std::move(e));
  }
  auto api = body ? parse_api_error(*body) : std::nullopt;
  if (api && api->code == ApiErrorCode::AlreadyRegistered) {
    if (status == 409 && api->device_id) {
      registration_log().info("chave já registrada: ID recuperado do servidor device_id={}",
                              api->device_id->value);
      return *api->device_id;
    }
    return err(make(RegistrationError::Kind::KeyAlreadyRegistered));
  }
  if (api) {
    auto e = make(RegistrationError::Kind::Refused);
    e.status = static_cast<std::uint16_t>(status);
    e.code = api->code;
    return err(std::move(e));
  }
  // An unreadable body is never taken as "key known without an ID", whatever the status: a
  // proxy's error page must not lead to the device key being replaced.
  auto e = make(RegistrationError::Kind::UnexpectedResponse);
  e.status = static_cast<std::uint16_t>(status);
  return err(std::move(e));
}

asio::awaitable<RegResult> register_device(const RegistrationClient& client,
                                           identity::DeviceIdentity& id,
                                           identity::DeviceRecordStore& records,
                                           std::string_view version) {
  if (id.device_id) co_return *id.device_id;
  std::string body = serialize_register_device_body(id, version);
  auto url = api_url(client.base_url, "devices");
  if (!url) {
    auto e = make(RegistrationError::Kind::ServerUrl);
    e.detail = url.error().text();
    co_return err(std::move(e));
  }
  auto answer = co_await http_post_json(*url, client.tls, std::move(body), client.connect_timeout,
                                        client.total_timeout);
  if (!answer) {
    auto e = make(RegistrationError::Kind::Network);
    e.detail = answer.error();
    co_return err(std::move(e));
  }
  auto decided = classify_registration_answer(answer->status, answer->body);
  if (!decided) co_return decided;
  id.device_id = *decided;
  auto saved = records.save(identity::device_record_from_identity(id));
  if (!saved) {
    auto e = make(RegistrationError::Kind::Identity);
    e.identity = std::move(saved.error());
    co_return err(std::move(e));
  }
  registration_log().info("dispositivo registrado device_id={}", decided->value);
  co_return decided;
}

asio::awaitable<RegResult> reregister_device(const RegistrationClient& client,
                                             identity::DeviceIdentity& id,
                                             identity::DeviceRecordStore& records,
                                             std::string_view version) {
  const auto previous = id.device_id;
  auto forgot = identity::forget_device_id(id, records);
  if (!forgot) {
    auto e = make(RegistrationError::Kind::Identity);
    e.identity = std::move(forgot.error());
    co_return err(std::move(e));
  }
  auto r = co_await register_device(client, id, records, version);
  if (!r) co_return r;
  if (previous && *previous == *r)
    registration_log().info(
        "unknown_device: servidor confirmou o mesmo ID para a chave device_id={}", r->value);
  else
    registration_log().info("unknown_device: ID atualizado sem trocar a chave device_id={}",
                            r->value);
  co_return r;
}

}  // namespace ondix::signaling
