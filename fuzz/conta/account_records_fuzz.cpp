// Answer bodies of the account service, read as the record the first byte picks.
//
// Checked against a second JSON reader: a body that reads is JSON to it too; an object-form
// record's required fields are there with the values read; device IDs are in range; an `os`
// is one of the three texts; bytes are the Base64 text they came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "core/conta/records.h"

using namespace ondix::conta;

namespace {

void check_id(ondix::identity::DeviceId id) {
  if (id.value < 100000000u || id.value > 999999999u) __builtin_trap();
}

void check_contact(const Contact& c, const nlohmann::json& j) {
  check_id(c.device_id);
  if (j.is_object() && (j.at("device_id") != c.device_id.value || j.at("name") != c.name))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto other = [&] {
    // A body that the strict reader took must be JSON to this reader as well.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !(j.is_object() || j.is_array())) __builtin_trap();
    return j;
  };
  switch (data[0] % 12) {
    case 0:
      if (auto r = read_contact(body)) check_contact(*r, other());
      break;
    case 1:
      if (auto r = read_contact_list(body)) {
        const auto j = other();
        const auto& list = j.is_object() ? j.at("contacts") : j.at(0);
        if (list.size() != r->contacts.size()) __builtin_trap();
        for (std::size_t i = 0; i < r->contacts.size(); ++i)
          check_contact(r->contacts[i], list.at(i));
      }
      break;
    case 2:
      if (auto r = read_device_list(body)) {
        (void)other();
        for (const auto& d : r->devices) {
          check_id(d.device_id);
          const auto os = os_kind_text(d.os);
          if (os != "windows" && os != "macos" && os != "linux") __builtin_trap();
        }
      }
      break;
    case 3:
      if (auto r = read_session_history(body)) {
        (void)other();
        for (const auto& e : r->sessions) {
          check_id(e.from_device);
          check_id(e.to_device);
        }
      }
      break;
    case 4:
      if (auto r = read_photo(body)) {
        const auto j = other();
        if (j.is_object() && j.at("data") != ondix::base64_encode(r->data)) __builtin_trap();
      }
      break;
    case 5:
      if (auto r = read_link_challenge(body)) {
        const auto j = other();
        if (j.is_object() && j.at("nonce") != ondix::base64_encode(r->nonce)) __builtin_trap();
        if (j.is_object() && parse_uuid(j.at("user_id").get<std::string>()) != r->user_id)
          __builtin_trap();
      }
      break;
    case 6:
      if (auto r = read_login_response(body)) {
        const auto j = other();
        if (j.is_object()) {
          const bool ok = j.at("status") == "ok";
          if (ok != std::holds_alternative<LoginToken>(*r)) __builtin_trap();
        }
      }
      break;
    case 7:
      if (auto r = read_me(body)) (void)other();
      break;
    case 8:
      if (auto r = read_account_error(body)) {
        const auto j = other();
        if (j.is_object() && j.at("code").is_string() &&
            account_error_code_from_text(j.at("code").get<std::string>()) != r->code)
          __builtin_trap();
      }
      break;
    case 9:
      if (auto r = read_login_token(body)) (void)other();
      break;
    case 10:
      if (auto r = read_totp_setup_response(body)) (void)other();
      break;
    default:
      if (auto r = read_totp_confirm_response(body)) (void)other();
      break;
  }
  return 0;
}
