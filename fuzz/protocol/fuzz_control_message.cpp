// Feeds arbitrary bytes to the control-message reader. Whatever reads must be written and read
// back to the same message and the same text (a non-finite float, written as null, is the one
// text the reader refuses by design).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/protocol/control_message.h"

using namespace ondix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto first = parse_control_message(std::span<const std::uint8_t>(data, size));
  if (!first.ok()) {
    if (first.error().text().empty()) std::abort();
    return 0;
  }
  const std::string text = serialize_control_message(first.value());
  const auto second = parse_control_message_text(text);
  if (!second.ok()) {
    if (second.error().message != "invalid type: null, expected f32") std::abort();
    return 0;
  }
  if (!(second.value() == first.value())) std::abort();
  if (serialize_control_message(second.value()) != text) std::abort();
  if (control_kind_name(first.value()).empty()) std::abort();
  return 0;
}
