// Reading a call's arguments and injected parameters, with the shell's rules:
// - an argument is looked up by its key in the arguments object; unknown keys are ignored;
// - a required key that is missing rejects the call with a text naming the command and the key;
//   for an optional argument a missing key or null means absent;
// - a present value is converted by its type (`ArgDecoder<T>`); a failed conversion rejects the
//   call with a text naming the key, the command and the reason;
// - a call that carries a raw byte body has no arguments object: reading any argument rejects it;
// - an injected parameter whose state was never registered rejects the call, naming both.
// Every rejection is a JSON string. Subsystems add their own argument types by specialising
// `ArgDecoder`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/comandos/resultado.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "shell/ipc.h"
#include "shell/state_registry.h"

namespace ondix::app {

struct Rejection {
  Json value;
};

// A value, or the rejection that ends the call: the shared result type with the dispatcher's
// error and the two ways a command hands a rejection on.
template <class T>
class Result : public ondix::Result<T, Rejection> {
 public:
  using ondix::Result<T, Rejection>::Result;
  static Result fail(Json rejection) { return ondix::err(Rejection{std::move(rejection)}); }
  const Json& rejection() const { return this->error().value; }
  Outcome outcome() const { return Outcome::reject(rejection()); }
};

// Conversion of one present JSON value; the error is the reader's reason text.
template <class T>
struct ArgDecoder;

using Decoded = std::optional<std::string>;  // an error reason, or none

std::string json_kind(const Json& v);  // "string \"x\"", "integer `5`", "null", …

template <>
struct ArgDecoder<Json> {
  static Decoded decode(const Json& v, Json& out) {
    out = v;
    return std::nullopt;
  }
};
template <>
struct ArgDecoder<std::string> {
  static Decoded decode(const Json& v, std::string& out);
};
template <>
struct ArgDecoder<bool> {
  static Decoded decode(const Json& v, bool& out);
};
template <>
struct ArgDecoder<std::uint64_t> {
  static Decoded decode(const Json& v, std::uint64_t& out);
};
template <>
struct ArgDecoder<std::uint32_t> {
  static Decoded decode(const Json& v, std::uint32_t& out);
};
template <>
struct ArgDecoder<std::int64_t> {
  static Decoded decode(const Json& v, std::int64_t& out);
};
template <class T>
struct ArgDecoder<std::vector<T>> {
  static Decoded decode(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return "invalid type: " + json_kind(v) + ", expected a sequence";
    out.clear();
    for (const auto& item : v) {
      T t{};
      if (auto err = ArgDecoder<T>::decode(item, t)) return err;
      out.push_back(std::move(t));
    }
    return std::nullopt;
  }
};

class Call {
 public:
  Call(shell::IpcCall call, std::shared_ptr<shell::StateRegistry> registry)
      : call_(std::move(call)), registry_(std::move(registry)) {}

  const std::string& command() const { return call_.command; }
  const std::string& window() const { return call_.window; }
  shell::Resolver& resolver() { return *call_.resolver; }
  bool has_raw_body() const { return std::holds_alternative<shell::RawBody>(call_.payload); }

  template <class T>
  Result<T> arg(std::string_view key) const {
    const Json* v = nullptr;
    if (auto err = lookup(key, v)) return Result<T>::fail(std::move(*err));
    if (v == nullptr) return Result<T>::fail(missing(key));
    T out{};
    if (auto reason = ArgDecoder<T>::decode(*v, out)) return Result<T>::fail(invalid(key, *reason));
    return out;
  }

  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    const Json* v = nullptr;
    if (auto err = lookup(key, v)) return Result<std::optional<T>>::fail(std::move(*err));
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    T out{};
    if (auto reason = ArgDecoder<T>::decode(*v, out))
      return Result<std::optional<T>>::fail(invalid(key, *reason));
    return std::optional<T>(std::move(out));
  }

  // A text argument that is a secret (a password): read into a wiping buffer, and the text held
  // in the call's arguments is wiped at once, valid or not. Read it before the other arguments,
  // so that no earlier rejection leaves it behind unwiped.
  Result<SecretString> secret_arg(std::string_view key);
  Result<std::optional<SecretString>> optional_secret_arg(std::string_view key);

  // The raw body and its headers; a call with JSON arguments is rejected.
  Result<const shell::RawBody*> raw_body() const;

  // The registered state of type T under the parameter name `name`.
  template <class T>
  Result<std::shared_ptr<T>> inject(std::string_view name) const {
    if (auto v = registry_->try_get<T>()) return v;
    return Result<std::shared_ptr<T>>::fail(not_managed(name));
  }

 private:
  // Finds `key`; sets `out` to null when missing. An error when there is no arguments object.
  std::optional<Json> lookup(std::string_view key, const Json*& out) const;
  Json missing(std::string_view key) const;
  Json invalid(std::string_view key, std::string_view reason) const;
  Json not_managed(std::string_view name) const;

  shell::IpcCall call_;
  std::shared_ptr<shell::StateRegistry> registry_;
};

// One argument of a command, read into the command's variable: an optional variable reads an
// optional argument (missing or null leaves it empty).
template <class T>
struct ArgInto {
  std::string_view key;
  T& out;
};
template <class T>
ArgInto<T> arg(std::string_view key, T& out) {
  return {key, out};
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool read_into(const Call& c, const ArgInto<T>& a, std::optional<Json>& rejection) {
  auto v = [&] {
    if constexpr (IsOptional<T>::value)
      return c.optional_arg<typename T::value_type>(a.key);
    else
      return c.arg<T>(a.key);
  }();
  if (!v) {
    rejection = v.rejection();
    return false;
  }
  a.out = std::move(*v);
  return true;
}
}  // namespace detail

// The arguments in order; the rejection of the first that fails, none when all were read.
template <class... T>
std::optional<Json> read_args(const Call& c, ArgInto<T>... args) {
  std::optional<Json> rejection;
  (void)(detail::read_into(c, args, rejection) && ...);
  return rejection;
}

// A command's preamble: the state injected as `name`, then the arguments in order; the first
// that fails is the call's reply.
template <class S, class... T>
Result<std::shared_ptr<S>> read_call(const Call& c, std::string_view name, ArgInto<T>... args) {
  auto state = c.inject<S>(name);
  if (!state) return state;
  if (auto rejection = read_args(c, args...))
    return Result<std::shared_ptr<S>>::fail(std::move(*rejection));
  return state;
}

}  // namespace ondix::app
