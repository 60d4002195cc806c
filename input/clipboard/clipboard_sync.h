// The clipboard-sharing thread of one file session ("ondix-prancheta").
//
// It watches the local clipboard and hands every changed text to `ClipboardOutlet::send` as a
// "clipboard.text" message, and writes the texts that the peer sent (`on_text`) into the local
// clipboard. A text is sent once per change; a text it wrote itself is never sent back (texts
// are compared by a 64-bit hash); the text on the clipboard when the session starts is not sent;
// content a password manager marks as secret is not sent. Texts over 61,440 bytes, or whose
// message exceeds 65,536 bytes, are neither sent nor written.
//
// The shared flag gates both directions: on the controller it is the main window's focus
// (received texts wait, at most one, until it turns true), on the controlled computer the
// session's clipboard permission (received texts are discarded while it is false). The thread
// only reads it.
#pragma once

#include "core/protocol/control_message.h"
#include "input/clipboard/system_clipboard.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ondix::clipboard {

inline constexpr std::size_t kMaxClipboardText = 61440;
inline constexpr std::size_t kMaxClipboardMessage = 65536;

enum class ClipboardRole { Controlador = 0, Host = 1 };

// Both are called on the clipboard thread and must not block.
struct ClipboardOutlet {
  // A "clipboard.text" message for the peer; drop it when the session or its queue is gone or
  // full.
  std::function<void(protocol::ControlMessage)> send;
  // A local text that cannot be shared because of its size (`bytes`): the session emits
  // "ox:prancheta-grande" {sessionId, bytes, limite: 61440}.
  std::function<void(std::size_t bytes)> too_large;
};

// The identity of a text: SipHash-1-3 with zero keys over its bytes and one byte 0xFF.
std::uint64_t clipboard_text_hash(std::string_view text);

class ClipboardSync {
 public:
  // Ends the thread and waits for it (about one 50 ms wait plus one clipboard operation).
  virtual ~ClipboardSync() = default;
  // A text received from the peer. Over 61,440 bytes it is dropped with a warning; otherwise it
  // waits for the thread without blocking, replacing a text that still waits (only the newest
  // would stay on the clipboard). Any thread.
  virtual void on_text(std::string text) = 0;
};

// Starts the thread on `clipboard` (made on the caller's thread, used only by the clipboard
// thread from then on). Nothing when the thread cannot be started (logged as a warning).
std::unique_ptr<ClipboardSync> start_clipboard_thread(ClipboardRole role,
                                                      std::shared_ptr<const std::atomic<bool>> flag,
                                                      ClipboardOutlet outlet,
                                                      std::unique_ptr<SystemClipboard> clipboard);

}  // namespace ondix::clipboard
