// The writing half of the MP4 rewrite and its entry point: a finished fragmented recording
// becomes a progressive MP4 of exactly three boxes, a fixed ftyp, a moov rebuilt from the input's
// with complete sample tables, and one mdat holding every sample's bytes in input order.
//
// Timed headers, sample descriptions and every box the rewrite does not understand are carried
// over; durations and sample tables are computed. Tracks keep their start relative to the
// earliest track: a track that starts later gets an edit list whose empty edit holds the
// distance, so picture and sound stay in step. Any edit list of the input is dropped (its
// fragments' times are what the rewrite follows).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "app/gravacao/mp4_leitor.h"
#include "app/gravacao/remux_tipos.h"
#include "core/arquivos/fd.h"

namespace ondix::app::gravacao {

inline constexpr std::size_t kCopyBuffer = 1'048'576;

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> progressive_ftyp();

Bytes make_box(std::uint32_t type, std::span<const std::uint8_t> payload);
Bytes make_full_box(std::uint32_t type, std::uint8_t version, std::uint32_t flags,
                    std::span<const std::uint8_t> payload);
// The header with a new duration: version 1 when the input was or when a value needs 64 bits.
Bytes write_full_box_v0_v1(const TimedHeader& h, std::uint32_t type, std::uint64_t duration);

Result<Bytes, RemuxError> write_stts(std::span<const SttsEntry> durations);
// The version (1 when an offset is negative) and the payload after version and flags.
Result<std::pair<std::uint8_t, Bytes>, RemuxError> write_ctts(std::span<const CttsEntry> offsets);

// (media duration × movie timescale + ⌊media timescale ÷ 2⌋) ÷ media timescale, or "duração
// grande demais" when it needs more than 64 bits.
Result<std::uint64_t, RemuxError> to_movie_time(std::uint64_t media, std::uint32_t media_scale,
                                                std::uint32_t movie_scale);

// The complete moov with chunk offsets counted from `mdat_payload_start`.
Result<Bytes, RemuxError> write_moov(const FragmentedMovie& movie,
                                     std::uint64_t mdat_payload_start);

// The movie's duration in milliseconds: its longest track, edit included.
Result<std::uint64_t, RemuxError> movie_duration_ms(const FragmentedMovie& movie);

// Writes ftyp, moov, the mdat header and every chunk's bytes (through one 1 MiB buffer) to `out`,
// then flushes it to the disk.
std::optional<RemuxError> write_progressive_file(int out, ByteSource& in,
                                                 std::span<const std::uint8_t> ftyp,
                                                 std::span<const std::uint8_t> moov,
                                                 const FragmentedMovie& movie);

// The rewrite of the fragmented file `input` into a new file `output` (created 0600, never over
// an existing file, which fails with Io and is left alone). On success the output is complete,
// flushed and the movie's duration in ms is returned; on a failure after it was created it is
// deleted. The input is only read. When `keep_output` is given the output stays open there
// (under the exclusive lock it was created with) for the caller to move it; otherwise it is
// closed.
Result<std::uint64_t, RemuxError> remux_to_progressive(const std::filesystem::path& input,
                                                       const std::filesystem::path& output,
                                                       ondix::arquivos::Fd* keep_output = nullptr);

}  // namespace ondix::app::gravacao
