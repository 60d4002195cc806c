/*
 * Tells a picture's format and size from its first bytes. `probe_photo` picks the format by
 * signature, hands JPEG and WebP to their own probes and reads PNG itself, then applies the side
 * limit once for all three. The readers `be16` to `le32` check no bounds, so the length has to be
 * tested before each call.
 */
#include "core/conta/photo.h"

namespace ondix::conta {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t be16(Bytes b, std::size_t at) { return std::uint32_t{b[at]} << 8 | b[at + 1]; }
std::uint32_t be32(Bytes b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(Bytes b, std::size_t at) { return std::uint32_t{b[at + 1]} << 8 | b[at]; }
std::uint32_t le24(Bytes b, std::size_t at) { return std::uint32_t{b[at + 2]} << 16 | le16(b, at); }
std::uint32_t le32(Bytes b, std::size_t at) { return std::uint32_t{b[at + 3]} << 24 | le24(b, at); }

bool starts(Bytes b, std::size_t at, std::string_view s) {
  if (b.size() < at + s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (b[at + i] != static_cast<std::uint8_t>(s[i])) return false;
  return true;
}

// The first frame header's dimensions, walking the markers from offset 2.
bool probe_jpeg(Bytes b, std::uint32_t& width, std::uint32_t& height) {
  std::size_t p = 2;
  for (;;) {
    if (p >= b.size() || b[p] != 0xFF) return false;
    std::size_t q = p;
    while (q < b.size() && b[q] == 0xFF) ++q;  // fill bytes
    if (q >= b.size()) return false;
    const std::uint8_t m = b[q];
    // Stuffed zero, second start of image, end of image or start of scan: a frame header can no
    // longer be expected.
    if (m == 0x00 || m == 0xD8 || m == 0xD9 || m == 0xDA) return false;
    // These markers have no length field, so the walk steps over the marker alone; reading a
    // length here would swallow the next marker.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p = q + 1;
      if (p >= b.size()) return false;
      continue;
    }
    if (q + 3 > b.size()) return false;
    const std::uint32_t len = be16(b, q + 1);
    if (len < 2) return false;
    // C0 to CF are frame headers, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditioning).
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // Length, precision, height and width take 2 + 1 + 2 + 2 = 7 bytes after the marker, with
      // the height before the width.
      if (len < 7 || q + 8 > b.size()) return false;
      height = be16(b, q + 4);
      width = be16(b, q + 6);
      return true;
    }
    // The length counts its own two bytes but not the marker, so a length of 16 leads to the next
    // marker at `q + 17`.
    p = q + 1 + len;
    if (p >= b.size()) return false;
  }
}

}  // namespace

PhotoContentType photo_content_type_from_text(std::string_view t) {
  if (t == "image/jpeg") return PhotoContentType::Jpeg;
  if (t == "image/png") return PhotoContentType::Png;
  if (t == "image/webp") return PhotoContentType::Webp;
  return PhotoContentType::Other;
}

std::string_view photo_mime_type(PhotoContentType t) {
  switch (t) {
    case PhotoContentType::Jpeg:
      return "image/jpeg";
    case PhotoContentType::Png:
      return "image/png";
    case PhotoContentType::Webp:
      return "image/webp";
    case PhotoContentType::Other:
      break;
  }
  return "application/octet-stream";
}

bool photo_type_matches(PhotoContentType named, PhotoFormat found) {
  switch (found) {
    case PhotoFormat::Jpeg:
      return named == PhotoContentType::Jpeg;
    case PhotoFormat::Png:
      return named == PhotoContentType::Png;
    case PhotoFormat::Webp:
      return named == PhotoContentType::Webp;
  }
  return false;
}

bool probe_webp(Bytes b, WebpSize& out) {
  if (b.size() < 16) return false;
  // Held in 64 bits so that adding 8 to a size near 2^32 cannot wrap. The size counts from offset
  // 8, includes the 4 bytes of `WEBP`, and may be smaller than the data.
  const std::uint64_t riff = le32(b, 4);
  if (riff < 4 || riff + 8 > b.size() || !starts(b, 12, "VP8")) return false;
  switch (b[15]) {
    case 'X':
      if (b.size() < 30) return false;
      // Stored as size minus one: FF 01 00 is 511, so 512.
      out = {1 + le24(b, 24), 1 + le24(b, 27)};
      return true;
    case 'L': {
      if (b.size() < 21 || b[20] != 0x2F || b.size() < 25) return false;
      const std::uint32_t bits = le32(b, 21);
      // Two 14-bit fields side by side, again size minus one.
      out = {1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF)};
      return true;
    }
    case ' ':
      if (b.size() < 26 || b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A || b.size() < 30)
        return false;
      // The top two bits are scaling, not size: C8 C0 reads as 0xC0C8 and gives 200.
      out = {le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
      return true;
    default:
      return false;
  }
}

PhotoCheck probe_photo(Bytes b) {
  if (b.size() > kMaxPhotoBytes) return PhotoCheckError::TooLarge;
  if (b.size() < 3) return PhotoCheckError::UnknownFormat;
  PhotoInfo info;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    if (!probe_jpeg(b, info.width, info.height)) return PhotoCheckError::Malformed;
    info.format = PhotoFormat::Jpeg;
  } else if (b.size() < 8) {
    return PhotoCheckError::UnknownFormat;
  } else if (starts(b, 0, "\x89PNG\r\n\x1a\n")) {
    // IHDR must be the first chunk, with 13 data bytes. The explicit length 8 keeps the leading
    // zeros, at which a plain literal would end.
    if (b.size() < 24 || !starts(b, 8, std::string_view("\0\0\0\x0dIHDR", 8)))
      return PhotoCheckError::Malformed;
    info = {be32(b, 16), be32(b, 20), PhotoFormat::Png};
  } else if (b.size() >= 12 && starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) {
    WebpSize size;
    if (!probe_webp(b, size)) return PhotoCheckError::Malformed;
    info = {size.width, size.height, PhotoFormat::Webp};
  } else {
    return PhotoCheckError::UnknownFormat;
  }
  // The probes report sizes as found, zero included, so the limits are applied here.
  const auto ok = [](std::uint32_t v) { return v >= 1 && v <= kMaxPhotoSide; };
  if (!ok(info.width) || !ok(info.height)) return PhotoCheckError::BadSize;
  return info;
}

}  // namespace ondix::conta
