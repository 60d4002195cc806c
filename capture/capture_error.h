// The error of every capture operation, with its Portuguese display text.
#pragma once

#include "capture/display.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ondix::capture {

struct CaptureError {
  enum class Kind { DisplayNotFound, PermissionDenied, NotStarted, AccessLost, Os };

  Kind kind = Kind::Os;
  DisplayId display{};  // DisplayNotFound only
  std::string os_text;  // Os only

  static CaptureError display_not_found(DisplayId id) { return {Kind::DisplayNotFound, id, {}}; }
  static CaptureError permission_denied() { return {Kind::PermissionDenied, {}, {}}; }
  static CaptureError not_started() { return {Kind::NotStarted, {}, {}}; }
  static CaptureError access_lost() { return {Kind::AccessLost, {}, {}}; }
  static CaptureError os(std::string text) { return {Kind::Os, {}, std::move(text)}; }

  // "monitor não encontrado: DisplayId(3)", "captura não iniciada", "erro do sistema: …", …
  std::string message() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// The text of a failed platform call: "<operation>: <description>", where the description is
// the system's message, a blank and the code as "(0x0000000A)", or the code alone when the
// system has no message.
std::string os_failure(std::string_view operation, std::string_view system_message,
                       std::uint32_t code);

}  // namespace ondix::capture
