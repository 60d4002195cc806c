// Picture bytes from outside through the photo check. An accepted picture is at most 65536
// bytes, 1 to 512 pixels each way, and of the format its first bytes name; anything longer is
// refused as too large and nothing else is.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include "core/conta/photo.h"

using namespace ondix::conta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto r = probe_photo(bytes);
  if ((size > kMaxPhotoBytes) != (std::holds_alternative<PhotoCheckError>(r) &&
                                  std::get<PhotoCheckError>(r) == PhotoCheckError::TooLarge))
    __builtin_trap();
  if (const auto* info = std::get_if<PhotoInfo>(&r)) {
    if (info->width < 1 || info->width > kMaxPhotoSide || info->height < 1 ||
        info->height > kMaxPhotoSide)
      __builtin_trap();
    const bool jpeg = size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
    const bool png = size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
    const bool webp =
        size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
    const PhotoFormat expected = jpeg  ? PhotoFormat::Jpeg
                                 : png ? PhotoFormat::Png
                                       : PhotoFormat::Webp;
    if (!(jpeg || png || webp) || info->format != expected) __builtin_trap();
    if (probe_photo(bytes) != r) __builtin_trap();
  }
  return 0;
}
