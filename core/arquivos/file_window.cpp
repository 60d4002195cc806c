/*
 * Turns byte counts into 7-byte reports and back, and keeps the running totals that let the sender
 * pace itself by what the receiver has taken.
 */
#include "core/arquivos/file_window.h"

#include "core/arquivos/file_block.h"

namespace ondix::arquivos {

std::vector<std::uint8_t> encode_file_report(std::uint64_t taken) {
  std::vector<std::uint8_t> out(kFileReportSize);
  // Lowest byte first: 65536 becomes 0, 0, 1, 0, 0, 0, 0. Seven bytes hold counts below 2^56.
  for (std::size_t i = 0; i < kFileReportSize; ++i)
    out[i] = static_cast<std::uint8_t>(taken >> (8 * i));
  return out;
}

std::optional<std::uint64_t> read_file_report(std::span<const std::uint8_t> m) {
  if (m.size() != kFileReportSize) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kFileReportSize; ++i) v |= std::uint64_t{m[i]} << (8 * i);
  return v;
}

void FileSendWindow::sent(std::size_t message_bytes) {
  if (message_bytes >= kBlockHeader) sent_ += message_bytes;
}

bool FileSendWindow::report(std::uint64_t taken) {
  if (taken > sent_ || taken < taken_) return false;
  taken_ = taken;
  reporting_ = true;
  return true;
}

std::optional<std::vector<std::uint8_t>> FileReceiptCount::taken(std::size_t message_bytes) {
  if (message_bytes < kBlockHeader) return std::nullopt;
  taken_ += message_bytes;
  // With 60000 bytes unreported, a message of 6000 makes 66000, past 65536, so the report carries
  // the full running total.
  if (taken_ - reported_ < kFileReportEvery) return std::nullopt;
  reported_ = taken_;
  return encode_file_report(taken_);
}

}  // namespace ondix::arquivos
