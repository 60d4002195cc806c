// A receiving WebRTC peer for tests of the host's session: a second webrtcbin that answers the
// host's offer, decodes the H.264 video it receives (counting frames and noting their size),
// accepts the host's data channels and sends and records text on them, and can ask for a key
// frame by RTCP (PLI). It asks for lost packets by NACK (and takes RTX when the offer has it),
// and can lose one incoming video packet on purpose. Everything runs on loopback. Thread-safe;
// waits are bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondix::host::testing {

class ReceivingPeer {
 public:
  // Gathers only on `bind_address` (loopback by default).
  explicit ReceivingPeer(std::string bind_address = "127.0.0.1");
  ~ReceivingPeer();
  ReceivingPeer(const ReceivingPeer&) = delete;
  ReceivingPeer& operator=(const ReceivingPeer&) = delete;

  // Applies the offer, answers it and waits (at most 5 s) until its own candidates are
  // gathered; the answer carries them all. Empty on failure.
  std::string answer(const std::string& offer_sdp);
  // A host candidate (trickled).
  void add_candidate(std::uint32_t mline, const std::string& candidate);

  // Video.
  std::uint64_t frames_decoded() const;
  std::optional<std::pair<int, int>> frame_size() const;  // of the last decoded frame
  // Waits until at least `n` frames were decoded; false on timeout.
  bool wait_frames(std::uint64_t n, std::chrono::milliseconds limit);
  // Sends a PLI for the video stream.
  void request_key_frame();
  // Answers the offer's transport-wide sequence numbers and reports each packet's arrival, as a
  // browser does; call before `answer`. Off by default: with the reports, this stack's receiver
  // got a resent packet too late for its 2 s jitter buffer in 2 of 10 loaded runs of the RTX
  // test (none of 8 without them).
  void send_transport_feedback();
  // How long the jitter buffer holds packets (and so waits for a resent one); call before
  // `answer`. The default is webrtcbin's 200 ms.
  void set_latency(std::chrono::milliseconds latency);
  // Discards the next incoming RTP packet of payload type `payload_type` as it arrives from the
  // network, before decryption (the RTP header is in clear), as a lossy path would.
  void drop_next_packet(std::uint8_t payload_type);
  struct Repairs {
    std::uint64_t dropped = 0;    // packets discarded by `drop_next_packet`
    std::uint64_t requested = 0;  // retransmissions asked for (NACK), by the jitter buffer
    std::uint64_t repaired = 0;   // of those, packets that arrived again in time
    std::uint64_t lost = 0;       // packets given up as lost
  };
  Repairs repairs() const;
  // Video packets of `payload_type` as they arrive (the RTP header is in clear), and the data of
  // the one-byte header extension `id` (RFC 8285) in each that carries one; call before `answer`.
  void watch_header_extension(std::uint8_t payload_type, std::uint8_t id);
  struct HeaderExtensions {
    std::uint64_t packets = 0;                     // of the payload type
    std::vector<std::vector<std::uint8_t>> found;  // the extension's data, per packet carrying it
  };
  HeaderExtensions header_extensions() const;

  // Data channels, by label ("control", "pointer", "file").
  bool wait_channel(const std::string& label, std::chrono::milliseconds limit);
  bool send_text(const std::string& label, const std::string& text);
  bool send_bytes(const std::string& label, const std::vector<std::uint8_t>& bytes);
  std::vector<std::string> texts(const std::string& label) const;
  // Whether text messages received are kept for `texts` (the default); their bytes are counted
  // either way. Off, a flood's answers do not add to the process's memory.
  void keep_texts(bool keep);
  // Bytes sent on `label` and not yet handed to the transport (0 for an unknown label).
  std::uint64_t buffered_amount(const std::string& label) const;
  std::uint64_t bytes_received(const std::string& label) const;
  // Waits until `label` has received at least `n` text messages; false on timeout.
  bool wait_texts(const std::string& label, std::size_t n, std::chrono::milliseconds limit);
  // Waits until `label` has received at least `n` bytes in total; false on timeout.
  bool wait_bytes(const std::string& label, std::uint64_t n, std::chrono::milliseconds limit);

  bool connected() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ondix::host::testing
