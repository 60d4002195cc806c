/*
 * Creates the account client and carries each request from URL to answer or typed error. A client
 * comes from account_http_client, its URLs from account_api_url, and both go into
 * send_account_request, which adds the token, awaits the signaling HTTP layer and sorts the
 * outcome. An expired session is the one refusal with a side effect here: the stored token is
 * cleared before the error is returned, so requests made later are affected too.
 */
#include "core/conta/client.h"

#include "core/base/log.h"
#include "core/conta/records.h"
#include "core/conta/token_store.h"

#include <boost/url/parse.hpp>

namespace ondix::conta {
namespace {

// The logger is looked up by name at each call, so no reference to it is kept here.
spdlog::logger& client_log() { return log::get("ondix_core::conta"); }

// The URL's path without its query, for the log line of a refusal.
std::string route_of(const ServerUrl& url) {
  // Without a "?" find gives npos and substr keeps the whole target; "/api/v1/a?b=1" becomes
  // "/api/v1/a".
  const auto q = url.target.find('?');
  return url.target.substr(0, q);
}

}  // namespace

// The thread pool is kept as a plain pointer, so it must outlive the client; the key store is
// shared and needs no such care.
AccountClient::AccountClient(ServerUrl base_url, signaling::TlsConfigPtr tls,
                             std::shared_ptr<identity::KeyStore> token_store,
                             boost::asio::thread_pool& blocking, AccountClientOptions options)
    : base_url_(std::move(base_url)),
      tls_(std::move(tls)),
      token_store_(std::move(token_store)),
      blocking_(&blocking),
      options_(options),
      connections_(options.pool) {}

Result<std::shared_ptr<AccountClient>, AccountClientError> account_http_client(
    const ServerUrl& base_url, std::shared_ptr<identity::KeyStore> token_store,
    boost::asio::thread_pool& blocking, AccountClientOptions options) {
  signaling::TlsConfigPtr tls;
  // For a base URL without TLS the pointer stays null, and that null is what each request later
  // hands to the HTTP layer.
  if (base_url.tls()) {
    auto built = signaling::build_tls_client_config();
    if (!built) {
      auto e = AccountClientError::of(AccountClientError::Kind::Tls);
      e.detail = built.error();
      return err(std::move(e));
    }
    tls = std::move(*built);
  }
  return std::make_shared<AccountClient>(base_url, std::move(tls), std::move(token_store), blocking,
                                         options);
}

Result<ServerUrl, AccountClientError> account_api_url(const AccountClient& client,
                                                      std::string_view path) {
  auto url = signaling::api_url(client.base_url(), path);
  if (!url) return err(AccountClientError::from_url(std::move(url.error())));
  return std::move(*url);
}

Task<Result<AccountAnswer, AccountClientError>> send_account_request(AccountClient& client,
                                                                     AccountRequest request) {
  const std::string route = route_of(request.url);
  SecretString authorization;
  if (request.authenticated) {
    auto token = session_token(client);
    if (!token) co_return err(std::move(token.error()));
    std::string value;
    // 7 is the length of "Bearer ", so the buffer is taken once at full size: the appends never
    // outgrow it and leave no freed block with token text behind.
    value.reserve(7 + token->size());
    value.append("Bearer ").append(token->view());
    authorization = SecretString(std::move(value));
  }
  signaling::HttpRequest pedido;
  pedido.method = request.method;
  // The header and the body are handed over as views of the secrets, which therefore stay alive
  // until the exchange has ended.
  pedido.authorization = authorization.view();
  if (request.body) pedido.json_body = request.body->view();
  pedido.connect_timeout = client.options().connect_timeout;
  pedido.total_timeout = client.options().total_timeout;
  pedido.body_limit = client.options().body_limit;
  auto answer =
      co_await signaling::http_request(request.url, client.tls(), pedido, &client.connections());
  // The wipe comes before the result is looked at, so a success, a refusal and a transport failure
  // all pass through it.
  authorization.clear();
  request.body.reset();
  if (!answer) co_return err(AccountClientError::network(std::move(answer.error())));
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (answer->status >= 200 && answer->status <= 299)
    co_return AccountAnswer{status, std::move(answer->body)};

  const auto delay = retry_after_secs(
      answer->retry_after ? std::optional<std::string_view>(*answer->retry_after) : std::nullopt);
  std::optional<AccountErrorCode> code;
  // The code stays empty when the body is missing or does not read as an account error; the
  // mapping then goes by status alone.
  if (answer->body)
    if (auto e = read_account_error(*answer->body)) code = e->code;
  auto error = map_account_error(status, code, delay, request.authenticated);
  client_log().debug("API de contas recusou rota={} status={} code={}", route, status,
                     code ? account_error_code_name(*code) : std::string_view("none"));
  // A failed deletion is only logged: the caller still receives SessionExpired, not the store's
  // error.
  if (error.kind == AccountClientError::Kind::SessionExpired) {
    client_log().warn("sessão da conta expirada: token local apagado");
    auto cleared = co_await clear_account_token(client);
    if (!cleared)
      client_log().warn("falha ao apagar o token expirado do cofre error={}",
                        cleared.error().text());
  }
  co_return err(std::move(error));
}

std::string mask_email(std::string_view email) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!email.empty() && blank(email.front())) email.remove_prefix(1);
  while (!email.empty() && blank(email.back())) email.remove_suffix(1);
  const auto at = email.find('@');
  if (at == std::string_view::npos) return "***";
  std::string out;
  if (at > 0) {
    // The first character, whole: a UTF-8 sequence is not cut.
    std::size_t n = 1;
    while (n < at && (static_cast<unsigned char>(email[n]) & 0xC0) == 0x80) ++n;
    out.append(email.substr(0, n));
  }
  out.append("***@").append(email.substr(at + 1));
  return out;
}

}  // namespace ondix::conta
