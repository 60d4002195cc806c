/*
 * Runs the server task's steps against the real key store, record file and signaling library,
 * turning their errors into plain texts or a `RegistrationFailure` the task can branch on.
 * `check_server_url` has to succeed first: it stores the parsed URL that registration,
 * re-registration and the signaling client dereference. The identity from `load_identity` is
 * passed by reference through the registration calls and finally shared, read-only, with the
 * client.
 */
#include "app/sessao/server_backend.h"

#include "core/identity/config.h"
#include "core/signaling/registration.h"
#include "core/signaling/server_url.h"

namespace ondix::app::sessao {
namespace {

constexpr std::string_view kVersion = config::kAppVersion;

RegistrationFailure failure_of(const signaling::RegistrationError& e) {
  using K = signaling::RegistrationError::Kind;
  using F = RegistrationFailure::Kind;
  RegistrationFailure f;
  // Text and HTTP status are set for every kind, `code` for a refusal alone; the server task
  // decides by kind, code and status whether to try again.
  f.text = e.text();
  f.http_status = e.status;
  switch (e.kind) {
    case K::KeyAlreadyRegistered:
      f.kind = F::KeyAlreadyRegistered;
      break;
    case K::Refused:
      f.kind = F::Refused;
      f.code = std::string(signaling::api_error_code_to_string(e.code));
      break;
    case K::UnexpectedResponse:
      f.kind = F::UnexpectedResponse;
      break;
    case K::Network:
      f.kind = F::Network;
      break;
    default:
      f.kind = F::Other;
      break;
  }
  return f;
}

class RealBackend final : public ServerBackend {
 public:
  explicit RealBackend(RealBackendConfig c) : c_(std::move(c)), records_(c_.record_path) {}

  std::optional<std::string> check_server_url() override {
    auto parsed = signaling::parse_server_url(c_.server_url);
    if (!parsed.ok()) return parsed.error().text();
    url_ = parsed.value();
    return std::nullopt;
  }

  rt::Task<std::variant<identity::DeviceIdentity, std::string>> load_identity(
      bool replace_key) override {
    // The job captures copies and makes its own record file object instead of using `this`, so the
    // pool thread does not touch `records_`, which the registrations use on the same path.
    auto job = [keys = c_.keys, path = c_.record_path,
                replace_key]() -> std::variant<identity::DeviceIdentity, std::string> {
      identity::DeviceRecordFile records(path);
      auto loaded = identity::load_or_create_identity(*keys, records);
      if (!loaded.ok()) return loaded.error().text();
      if (replace_key) {
        auto replaced = identity::replace_device_key(loaded.value(), *keys, records);
        if (!replaced.ok()) return replaced.error().text();
      }
      return std::move(loaded.value());
    };
    // `blocking` defaults to null in the config and is dereferenced here, so the caller must set
    // it, as with `keys`.
    co_return co_await rt::run_blocking(*c_.blocking, job);
  }

  rt::Task<std::optional<RegistrationFailure>> register_device(
      identity::DeviceIdentity& id) override {
    auto client = signaling::build_api_http_client(*url_);
    if (!client.ok()) co_return failure_of(client.error());
    auto r = co_await signaling::register_device(client.value(), id, records_, kVersion);
    if (!r.ok()) co_return failure_of(r.error());
    co_return std::nullopt;
  }

  rt::Task<std::optional<RegistrationFailure>> reregister_device(
      identity::DeviceIdentity& id) override {
    auto client = signaling::build_api_http_client(*url_);
    if (!client.ok()) {
      auto f = failure_of(client.error());
      // Marks a failure that came before a request was made, so the server task knows nothing was
      // changed and can go on with the ID it has.
      f.kind = RegistrationFailure::Kind::ClientUnavailable;
      co_return f;
    }
    auto r = co_await signaling::reregister_device(client.value(), id, records_, kVersion);
    if (!r.ok()) co_return failure_of(r.error());
    co_return std::nullopt;
  }

  std::variant<SignalingSession, std::string> spawn_signaling(
      std::shared_ptr<const identity::DeviceIdentity> id) override {
    signaling::SignalingConfig config;
    config.server_url = *url_;
    return spawn_real_signaling(c_.executor, std::move(config), std::move(id));
  }

 private:
  RealBackendConfig c_;
  identity::DeviceRecordFile records_;
  std::optional<signaling::ServerUrl> url_;
};

}  // namespace

std::shared_ptr<ServerBackend> make_server_backend(RealBackendConfig config) {
  return std::make_shared<RealBackend>(std::move(config));
}

}  // namespace ondix::app::sessao
