// Reading what a page sends the bridge: the WebSocket messages (IPC calls, window operations,
// window messages), the arguments of a raw IPC request, and the window events a window message
// carries. Pure: the bridge and the shell do the I/O and the dispatching.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "shell/ipc.h"

namespace ondix::shell {

// Arrays and objects nested deeper than this in a page's message or JSON body are refused: the
// program copies, writes and logs arguments one call per level. No page sends more than a few.
inline constexpr std::size_t kMaxPageNesting = 128;

// The JSON value of `text` as the strict reader reads it under `limits`; discarded when it does
// not read.
Json parse_json(std::string_view text, const json::Limits& limits = {});

// The JSON value of `text`, read by the strict reader; discarded when it is not JSON, nests deeper
// than kMaxPageNesting or repeats a key in an object.
Json parse_page_json(std::string_view text);

// {"id":N,"cmd":"…","args":{…}}: an IPC call; missing or null arguments are an empty object.
struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  Json args;
};
// {"id":N,"op":"…"}: a built-in window operation.
struct PageWindowOp {
  std::uint64_t id = 0;
  std::string op;
};
// Any other object with a "janela" key: a window message, kept whole.
struct PageWindowMessage {
  Json message;
};
// Anything else (not JSON, nested deeper than kMaxPageNesting, a key repeated in an object, not
// an object, no unsigned id, …) is ignored.
using PageMessage = std::variant<std::monostate, PageCall, PageWindowOp, PageWindowMessage>;

PageMessage read_page_message(std::string_view text);

// The payload of "POST /ipc/<command>": with a JSON content type the body is the arguments
// value (none when `parse_page_json` discards it: the request is refused); otherwise the raw bytes
// with the request's headers, names lower-cased and the cookie left out (the secret never leaves
// the gate).
std::optional<std::variant<Json, RawBody>> raw_call_payload(
    std::string_view content_type, std::string body,
    const std::vector<std::pair<std::string_view, std::string_view>>& headers);

struct WindowEvent {
  enum class Kind { focused, unfocused, moved, close_requested, destroyed };
  Kind kind;
  int x = 0, y = 0;  // moved: the window's position in physical pixels
};

// What a window message means: nothing, the page leaving (its window is about to close), or
// a window event ("foco", "desfoco", "movida" with integer x and y).
struct WindowLeaving {};
using WindowMessageMeaning = std::variant<std::monostate, WindowLeaving, WindowEvent>;

WindowMessageMeaning read_window_message(const Json& message);

}  // namespace ondix::shell
