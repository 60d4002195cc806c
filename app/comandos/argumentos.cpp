/*
 * Turns the arguments of a page's command into C++ values, or into an error text naming the key
 * and the command. The decoders return nothing on success and a reason on failure, leaving the
 * output untouched when they refuse. Call finds a key in the JSON payload through lookup, which
 * also rejects raw byte payloads; the secret readers build on it and remove the secret from the
 * payload as they read. Commands that take bytes use raw_body instead.
 */
#include "app/comandos/argumentos.h"

#include "shell/body_limit.h"

#include <fmt/format.h>

#include <limits>

namespace ondix::app {

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
      // dump adds the quotes and escapes, so the text appears as a JSON string.
      return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Decoded ArgDecoder<std::string>::decode(const Json& v, std::string& out) {
  if (!v.is_string()) return "invalid type: " + json_kind(v) + ", expected a string";
  out = v.get<std::string>();
  return std::nullopt;
}

Decoded ArgDecoder<bool>::decode(const Json& v, bool& out) {
  if (!v.is_boolean()) return "invalid type: " + json_kind(v) + ", expected a boolean";
  out = v.get<bool>();
  return std::nullopt;
}

Decoded ArgDecoder<std::uint64_t>::decode(const Json& v, std::uint64_t& out) {
  // Negatives and fractions are refused rather than wrapped or truncated.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    out = v.get<std::uint64_t>();
    return std::nullopt;
  }
  // Only negative integers get here, so -1 is an invalid value, while 1.5 falls through to an
  // invalid type.
  if (v.is_number_integer())
    return fmt::format("invalid value: integer `{}`, expected u64", v.dump());
  return "invalid type: " + json_kind(v) + ", expected u64";
}

Decoded ArgDecoder<std::uint32_t>::decode(const Json& v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    wide = v.get<std::uint64_t>();
    // Checked before narrowing: 4294967296 would otherwise become 0.
    if (wide > std::numeric_limits<std::uint32_t>::max())
      return fmt::format("invalid value: integer `{}`, expected u32", wide);
    out = static_cast<std::uint32_t>(wide);
    return std::nullopt;
  }
  if (v.is_number_integer())
    return fmt::format("invalid value: integer `{}`, expected u32", v.dump());
  return "invalid type: " + json_kind(v) + ", expected u32";
}

Decoded ArgDecoder<std::int64_t>::decode(const Json& v, std::int64_t& out) {
  // is_number_integer is also true for unsigned numbers, so the second test leaves only those
  // stored as signed, which fit as they are.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // The largest accepted value is 9223372036854775807; one more would turn negative in the cast.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fmt::format("invalid value: integer `{}`, expected i64", u);
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  return "invalid type: " + json_kind(v) + ", expected i64";
}

// A returned value is the error. With none returned, a null `out` means the key is absent, and
// otherwise it points into the payload and is valid only while that stays unchanged.
std::optional<Json> Call::lookup(std::string_view key, const Json*& out) const {
  out = nullptr;
  if (const auto* raw = std::get_if<shell::RawBody>(&call_.payload)) {
    (void)raw;
    return Json(
        fmt::format("invalid args `{}` for command `{}`: expected a value for key {} but the IPC "
                    "call used a bytes payload",
                    key, call_.command, key));
  }
  const Json& args = std::get<Json>(call_.payload);
  if (!args.is_object())
    return invalid(key, "invalid type: " + json_kind(args) + ", expected a map of arguments");
  auto it = args.find(key);
  // A key holding JSON null still yields a pointer, which lets callers tell null from missing.
  if (it != args.end()) out = &*it;
  return std::nullopt;
}

// Missing and null both give an empty optional, not an error. Reading consumes the secret: a
// second call for the same key finds null.
Result<std::optional<SecretString>> Call::optional_secret_arg(std::string_view key) {
  const Json* found = nullptr;
  if (auto err = lookup(key, found)) return Result<std::optional<SecretString>>::fail(*err);
  if (found == nullptr || found->is_null()) return std::optional<SecretString>{};
  // Looked up again because lookup gives only const access. Its success has already shown that the
  // payload is a JSON object holding this key, so neither the get nor the dereference can fail.
  Json& value = *std::get<Json>(call_.payload).find(key);
  if (!value.is_string()) {
    auto reason = "invalid type: " + json_kind(value) + ", expected a string";
    return Result<std::optional<SecretString>>::fail(invalid(key, reason));
  }
  // A reference, so that wipe works on the payload's own string and not on a copy. The secret has
  // to be built before the wipe.
  auto& text = value.get_ref<std::string&>();
  std::optional<SecretString> out(std::in_place, text);
  wipe(text);
  value = nullptr;
  return out;
}

Result<SecretString> Call::secret_arg(std::string_view key) {
  auto read = optional_secret_arg(key);
  if (!read) return Result<SecretString>::fail(read.rejection());
  if (!*read) {
    // Tell a null from a missing key, as the other readers do.
    const Json* found = nullptr;
    (void)lookup(key, found);
    // The repeated lookup cannot fail, since the same one just succeeded and an empty result
    // leaves the payload unchanged. A secret that was already read is reported as null, not as
    // missing.
    if (found == nullptr) return Result<SecretString>::fail(missing(key));
    return Result<SecretString>::fail(invalid(key, "invalid type: null, expected a string"));
  }
  return std::move(**read);
}

Json Call::missing(std::string_view key) const {
  return Json(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                          key, call_.command, call_.command, key));
}

Json Call::invalid(std::string_view key, std::string_view reason) const {
  return Json(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, reason));
}

Json Call::not_managed(std::string_view name) const {
  return Json(
      fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` "
                  "before using this command",
                  name, call_.command));
}

// The returned pointer refers to the payload inside call_, so it must not outlive this Call.
Result<const shell::RawBody*> Call::raw_body() const {
  const auto* raw = std::get_if<shell::RawBody>(&call_.payload);
  if (raw && !raw->header(shell::kBodyTooLargeHeader)) return raw;
  // A raw body that gets here carries the too-large header; a null pointer means the payload was
  // JSON, which gets the other message.
  if (raw)
    return Result<const shell::RawBody*>::fail(
        Json(fmt::format("command `{}`: body over the bridge's limit", call_.command)));
  return Result<const shell::RawBody*>::fail(
      Json(fmt::format("command `{}` expects a raw byte body", call_.command)));
}

}  // namespace ondix::app
