/*
 * Finds message boundaries in both directions between datagrams and a byte stream. Outgoing
 * datagrams are measured against their own length field; incoming bytes go through `prepare`, a
 * read, `commit`, then `next` until it asks for more. The unread bytes lie between `begin_` and
 * `end_`.
 */
#include "core/turn/turn_frame.h"

#include <cstring>

namespace ondix::turn {
namespace {

std::size_t length_field(const std::uint8_t* p) { return (std::size_t{p[2]} << 8) | p[3]; }
// For 9 bytes this is 4 - 1 = 3; the outer remainder turns the 4 of an aligned size into 0.
std::size_t padding_of(std::size_t n) { return (4 - n % 4) % 4; }

}  // namespace

std::optional<OutgoingFrame> outgoing_frame(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  const std::size_t length = length_field(d.data());
  switch (d[0] >> 6) {
    case 0:  // STUN: self-delimiting, the header included
      if (d.size() != 20 + length || length > kMaxStunLength) return std::nullopt;
      return OutgoingFrame{d.size(), 0};
    case 1:  // ChannelData: a datagram may already carry its padding
      if (d.size() < 4 + length) return std::nullopt;
      return OutgoingFrame{4 + length, padding_of(4 + length)};
    default:
      return std::nullopt;
  }
}

std::span<std::uint8_t> TurnFrameReader::prepare(std::size_t n) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < n) {
    // Move the partial message to the front before growing, so the buffer never holds more
    // than one partial message plus one read.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  }
  return {buf_.data() + end_, n};
}

// `n` must not exceed the room that `prepare` returned.
void TurnFrameReader::commit(std::size_t n) { end_ += n; }

TurnFrameReader::Next TurnFrameReader::next() {
  const std::size_t have = end_ - begin_;
  if (have == 0) return {Status::NeedMore, {}};
  const std::uint8_t* p = buf_.data() + begin_;
  const unsigned kind = p[0] >> 6;
  // The first byte is enough to refuse, before a whole header has arrived.
  if (kind > 1) return {Status::Invalid, {}};
  if (have < 4) return {Status::NeedMore, {}};
  const std::size_t length = length_field(p);
  std::size_t deliver = 0;
  std::size_t wire = 0;
  if (kind == 0) {
    // Checked before waiting for the body, so an oversized message is not buffered.
    if (length > kMaxStunLength) return {Status::TooLarge, {}};
    deliver = wire = 20 + length;
  } else {
    deliver = 4 + length;
    wire = deliver + padding_of(deliver);
  }
  if (have < wire) return {Status::NeedMore, {}};
  begin_ += wire;
  // The frame points into the buffer; advancing `begin_` leaves its bytes in place until `prepare`
  // reuses the space.
  return {Status::Frame, {p, deliver}};
}

}  // namespace ondix::turn
