// CONTRACT: the shared picture type `Photo` and the cheap check every picture from outside passes
// before it is shown or sent (`probe_photo`): JPEG, PNG or WebP, at most 65536 bytes, width and
// height from 1 to 512, judged from the header alone without decoding. Pure functions: no
// allocation, no I/O, no state; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace ondix::conta {

// The media type a sender names for a picture. Open: any other text is `Other`.
enum class PhotoContentType : std::uint8_t { Jpeg, Png, Webp, Other };
// Exact text ("image/jpeg", "image/png", "image/webp"); anything else `Other`.
PhotoContentType photo_content_type_from_text(std::string_view text);
// The MIME type of a data URL made from the picture: `Other` is "application/octet-stream".
std::string_view photo_mime_type(PhotoContentType type);

struct Photo {
  PhotoContentType content_type = PhotoContentType::Other;
  std::vector<std::uint8_t> data;
};

inline constexpr std::size_t kMaxPhotoBytes = 65536;
inline constexpr std::uint32_t kMaxPhotoSide = 512;

enum class PhotoFormat : std::uint8_t { Jpeg, Png, Webp };

struct PhotoInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PhotoFormat format = PhotoFormat::Jpeg;
  bool operator==(const PhotoInfo&) const = default;
};

enum class PhotoCheckError : std::uint8_t {
  TooLarge,       // more than 65536 bytes
  UnknownFormat,  // not a JPEG, PNG or WebP start
  Malformed,      // such a start, but no dimensions can be read
  BadSize,        // width or height outside 1..512
};

using PhotoCheck = std::variant<PhotoInfo, PhotoCheckError>;

PhotoCheck probe_photo(std::span<const std::uint8_t> bytes);

struct WebpSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const WebpSize&) const = default;
};
// For bytes that start with a RIFF/WEBP header: the first frame header's size, or false.
bool probe_webp(std::span<const std::uint8_t> bytes, WebpSize& out);

// Whether a named media type agrees with the format the bytes show (`Other` never does).
bool photo_type_matches(PhotoContentType named, PhotoFormat found);

}  // namespace ondix::conta
