// The "file" channel's send window: the receiving end reports how many bytes of file blocks it
// has taken from the channel, and the sending end keeps the bytes sent and not yet reported
// below `kFileWindow`.
//
// The bound has to come from the receiver. The sender's own gauge, the channel's buffered
// amount, only covers what the data channel holds in front of the transport; the transport's
// send buffer behind it fills up unseen, and once it is full the channel's writer sleeps instead
// of waiting for room. A window below that buffer keeps it from ever filling, and it also bounds
// how long a message on "control" (sent on the same association, behind the file's bytes) waits.
//
// A report is a message of exactly 7 bytes on "file": the receiver's count of bytes of file
// blocks (every message of 8 bytes or more) taken from the channel since it opened, unsigned
// little-endian. A peer that does not know it ignores it: an older program takes a message under
// 8 bytes for a malformed block and drops it, and an older page hands it to its program with the
// blocks, which does the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondix::arquivos {

// Bytes sent and not yet reported, at most (give or take the one message that crosses it). The
// transport takes less than its 1 MiB send buffer says: it also refuses more once 512 chunks wait
// unacknowledged, about 586 KiB of blocks cut at the path's MTU. Everything in flight waits in
// front of a "control" message. Measured on loopback, 16 MiB into Chromium on a loaded machine:
// 1 MiB left the writer asleep 40 % of the time and a control round trip took 312-418 ms (p50);
// 512 KiB, 3 % and 191-210 ms; 256 KiB, 12 % and 64-103 ms, at the same or a better rate.
// Into Chromium the bound past this window is the browser's UDP path, which the page's own
// messages share: a wider window adds no rate and queues there, and a message the page sends on
// "control" waits behind it too (64 MiB at 512 KiB: 75 ms p50 from the page's send to this
// side's socket, against 11 ms at 256 KiB). A narrower one lowers the rate on a quiet machine
// (128 KiB: 32 against 48 Mbit/s) and shortens no round trip at p95 (96 against 49 ms); a report
// every block instead of every 64 KiB changed neither figure.
inline constexpr std::uint64_t kFileWindow = 256 * 1024;
// The receiver reports once it has taken this many bytes since its last report.
inline constexpr std::uint64_t kFileReportEvery = 64 * 1024;
inline constexpr std::size_t kFileReportSize = 7;

std::vector<std::uint8_t> encode_file_report(std::uint64_t taken);
// None unless the message has the report's size.
std::optional<std::uint64_t> read_file_report(std::span<const std::uint8_t> message);

// The sending end. Until the first report arrives the receiver is taken for one that never
// reports (an older program or page) and the window stays open: the channel's buffered amount
// alone paces the sender then.
class FileSendWindow {
 public:
  explicit FileSendWindow(std::uint64_t window = kFileWindow) : window_(window) {}
  // One message sent on "file" (a report, under 8 bytes, does not count).
  void sent(std::size_t message_bytes);
  // A report received. A count beyond what was sent or below an earlier report is refused
  // (false) and changes nothing: a lying receiver can stall its own transfer, never open the
  // window wider than the bytes it has really been sent.
  bool report(std::uint64_t taken);
  bool full() const { return reporting_ && sent_ - taken_ >= window_; }
  bool reporting() const { return reporting_; }
  std::uint64_t unreported() const { return sent_ - taken_; }

 private:
  std::uint64_t window_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool reporting_ = false;
};

// The receiving end: counts the messages taken and says when a report is due.
class FileReceiptCount {
 public:
  // One message taken from "file"; the report to send back when one is due.
  std::optional<std::vector<std::uint8_t>> taken(std::size_t message_bytes);

 private:
  std::uint64_t taken_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace ondix::arquivos
