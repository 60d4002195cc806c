// Framing of TURN traffic over a TCP or TLS stream.
//
// A stream carries STUN messages (first byte 0x00..0x3F, 20-byte header whose length field
// counts the rest) and ChannelData messages (first byte 0x40..0x7F, 4-byte header, data padded
// on the stream to a multiple of 4 bytes). A datagram is exactly one such message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ondix::turn {

// A STUN message longer than this is refused (its wire size with the header stays within 64 KiB).
inline constexpr std::size_t kMaxStunLength = 65522;
inline constexpr std::string_view kFrameTooLarge = "quadro TURN/TCP grande demais";
inline constexpr std::string_view kFrameInvalid = "quadro TURN/TCP inválido";

// What of a datagram goes on the stream: `size` bytes of it followed by `padding` zero bytes.
struct OutgoingFrame {
  std::size_t size = 0;
  std::size_t padding = 0;
};

// A datagram from the local peer that is not exactly one STUN or ChannelData message gives
// nothing: on a stream it would desynchronise every message after it.
std::optional<OutgoingFrame> outgoing_frame(std::span<const std::uint8_t> datagram);

// Splits the bytes read from the stream into messages. Not thread-safe.
class TurnFrameReader {
 public:
  enum class Status { NeedMore, Frame, TooLarge, Invalid };
  struct Next {
    Status status;
    std::span<const std::uint8_t> frame;  // Frame: without padding; valid until the next call
  };

  // Room for at least `n` more bytes; fill some of it, then `commit` how many.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  // The next whole message, taking its wire bytes out of the buffer. After TooLarge or Invalid
  // the stream cannot be resynchronised: the caller drops it.
  Next next();
  // Bytes held that do not yet form a whole message.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(8192);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ondix::turn
