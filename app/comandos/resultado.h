// What a command body gives back, and the error bodies the UI knows.
//
// Every rejection reaches the page as one JSON value. Bodies fail with one of five families:
//   session    {codigo: CodigoErro, detalhe?}      session, WebRTC, control, unattended, update
//                                                  (core/base/command_error.h)
//   account    {codigo, tentarEmSecs?}             account commands
//   files      {codigo: CodigoFs, detalhe?}        file, folder, transfer, clipboard commands
//   recording  {codigo, detalhe?}                  recording commands
//   text       "…"                                 poc_iniciar, poc_resposta
// The dispatcher's own refusals (unknown command, bad argument, state not registered) are JSON
// strings too, so the UI tells them from body errors by the missing `codigo`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/command_error.h"

namespace ondix::app {

using Json = nlohmann::json;

struct Outcome {
  enum class Kind { value, json_text, bytes, rejection };
  Kind kind = Kind::value;
  Json value;
  std::string bytes;  // raw bytes, or the JSON text of json_text

  static Outcome ok(Json v = nullptr) { return {Kind::value, std::move(v), {}}; }
  // A JSON text the core wrote with its keys in their documented order; it reaches the page
  // unchanged (a `Json` value would sort them).
  static Outcome ok_text(std::string json) { return {Kind::json_text, nullptr, std::move(json)}; }
  static Outcome raw(std::string b) { return {Kind::bytes, nullptr, std::move(b)}; }
  static Outcome reject(Json v) { return {Kind::rejection, std::move(v), {}}; }
};

struct AccountError {
  std::string codigo;
  std::optional<std::uint64_t> tentar_em_secs;
};
Json to_json(const AccountError& e);

// Files and recording share the shape; their codes belong to their subsystems.
struct CodedError {
  std::string codigo;
  std::optional<std::string> detalhe;
};
Json to_json(const CodedError& e);

inline Outcome reject(const CommandError& e) { return Outcome::reject(e.to_json()); }
inline Outcome reject(const AccountError& e) { return Outcome::reject(to_json(e)); }
inline Outcome reject_files(const CodedError& e) { return Outcome::reject(to_json(e)); }
inline Outcome reject_recording(const CodedError& e) { return Outcome::reject(to_json(e)); }
inline Outcome reject_text(std::string_view text) {
  return Outcome::reject(Json(std::string(text)));
}

}  // namespace ondix::app
