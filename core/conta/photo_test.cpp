/*
 * Runs `probe_photo` over hand-built headers and a few encoded files, then checks the media type
 * helpers. Small builders assemble the bytes: `jpeg` with `frame`, `png`, and `webp` under
 * `lossless`, `lossy` and `extended`, so a case names little more than the field it varies.
 * Several cases then damage a valid picture at a fixed offset, so changing a builder's layout
 * means changing those offsets too.
 */
#include "core/conta/photo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ondix::conta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The check is not fatal: a missing file gives empty bytes, and the name printed here tells that
// apart from a probing failure.
Bytes fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(ONDIX_CONTA_TESTDATA) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Takes ints so that character literals and values above 127 fit one list without narrowing
// errors.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void append_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A JPEG start: SOI, APP0 (JFIF), a quantization table, then `rest`.
Bytes jpeg(const Bytes& rest) {
  // The APP0 length 0x0010 is 16: its own two bytes plus the 14 appended next.
  Bytes out = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  append_text(out, std::string_view("JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 14));
  append(out, bytes({0xFF, 0xDB, 0x00, 0x05, 0x00, 0x01, 0x02}));
  append(out, rest);
  return out;
}
// A frame header of marker `m` for width x height, then the start of the scan.
Bytes frame(int m, int width, int height) {
  // Length 0x0B is 11, counting itself and the nine bytes up to the scan marker. Height comes
  // before width, so 300 x 200 is written 00 C8 01 2C.
  return bytes({0xFF, m, 0x00, 0x0B, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF,
                0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x08});
}

Bytes png(std::uint32_t width, std::uint32_t height) {
  Bytes out =
      bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'});
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  // The five remaining IHDR bytes and a zero checksum, which the probe does not look at.
  append(out, bytes({8, 2, 0, 0, 0, 0, 0, 0, 0}));
  return out;
}

// RIFF/WEBP around a chunk "VP8" + `kind` whose payload is `payload`; `riff` overrides the size.
Bytes webp(char kind, const Bytes& payload, std::optional<std::uint32_t> riff = {}) {
  Bytes out;
  append_text(out, "RIFF");
  // 4 for `WEBP`, 8 for the chunk header, then the payload: a lossless payload of 5 gives 17.
  le32(out, riff.value_or(static_cast<std::uint32_t>(4 + 8 + payload.size())));
  append_text(out, "WEBPVP8");
  out.push_back(static_cast<std::uint8_t>(kind));
  le32(out, static_cast<std::uint32_t>(payload.size()));
  append(out, payload);
  return out;
}
// Takes the raw 14-bit fields, which hold size minus one: 511 and 0 mean 512 x 1.
Bytes lossless(std::uint32_t width_field, std::uint32_t height_field) {
  Bytes p = bytes({0x2F});
  le32(p, width_field | height_field << 14);
  return webp('L', p);
}
// Three tag bytes, the start code 9D 01 2A, then width and height, low byte first. The top two
// bits of `w1` and `h1` are scaling: C8 C0 is 200 wide.
Bytes lossy(int w0, int w1, int h0, int h1) {
  return webp(' ', bytes({0x10, 0x11, 0x00, 0x9D, 0x01, 0x2A, w0, w1, h0, h1}));
}
// Takes real sizes, unlike `lossless`, and stores them minus one in 24 bits: 512 becomes FF 01 00.
Bytes extended(std::uint32_t width, std::uint32_t height) {
  Bytes p = bytes({0x10, 0, 0, 0});
  for (std::uint32_t v : {width - 1, height - 1})
    for (int i = 0; i < 3; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return webp('X', p);
}

PhotoCheck info(std::uint32_t w, std::uint32_t h, PhotoFormat f) { return PhotoInfo{w, h, f}; }

// The sides differ, so mixing up width and height would show.
TEST(PhotoCheck, FilesFromRealEncoders) {
  EXPECT_EQ(probe_photo(fixture("photo-40x30.jpg")), info(40, 30, PhotoFormat::Jpeg));
  EXPECT_EQ(probe_photo(fixture("photo-40x30.png")), info(40, 30, PhotoFormat::Png));
  EXPECT_EQ(probe_photo(fixture("photo-40x30-lossy.webp")), info(40, 30, PhotoFormat::Webp));
  EXPECT_EQ(probe_photo(fixture("photo-40x30-lossless.webp")), info(40, 30, PhotoFormat::Webp));
}

TEST(PhotoCheck, HeaderCases) {
  Bytes fill = jpeg({});
  // Two extra FF bytes stand before C0, and the data ends with the last width byte, the shortest
  // frame header the probe accepts.
  append(fill, bytes({0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x02, 0x00, 0x03}));
  // C4 lies inside the C0 to CF range of frame headers but must be stepped over.
  Bytes dht_first = jpeg(bytes({0xFF, 0xC4, 0x00, 0x03, 0x00}));
  append(dht_first, frame(0xC0, 7, 9));
  // D0 has no length field; taking the FF C0 after it as a length of 65472 would run past the
  // data.
  Bytes rst_first = jpeg(bytes({0xFF, 0xD0}));
  append(rst_first, frame(0xC0, 7, 9));
  // Claims 200 bytes where the whole data is 25.
  Bytes riff_short = webp('L', bytes({0x2F, 0, 0, 0, 0}), 200);
  Bytes trailing = lossless(9, 9);
  // Three bytes past the RIFF size are tolerated; the fields of 9 still read as 10 x 10.
  append(trailing, bytes({1, 2, 3}));
  Bytes wave;
  append_text(wave, std::string_view("RIFF\x04\0\0\0WAVEfmt ", 16));
  struct Case {
    const char* name;
    Bytes data;
    PhotoCheck expected;
  } cases[] = {
      {"two bytes FF D8", bytes({0xFF, 0xD8}), PhotoCheckError::UnknownFormat},
      {"JPEG start then nothing", bytes({0xFF, 0xD8, 0xFF}), PhotoCheckError::Malformed},
      {"baseline frame after APP0 and DQT", jpeg(frame(0xC0, 300, 200)),
       info(300, 200, PhotoFormat::Jpeg)},
      {"progressive frame", jpeg(frame(0xC2, 12, 34)), info(12, 34, PhotoFormat::Jpeg)},
      {"scan before any frame", jpeg(bytes({0xFF, 0xDA, 0x00, 0x08, 0, 0, 0, 0})),
       PhotoCheckError::Malformed},
      {"huffman table skipped", dht_first, info(7, 9, PhotoFormat::Jpeg)},
      {"restart marker has no length", rst_first, info(7, 9, PhotoFormat::Jpeg)},
      {"fill bytes before the marker", fill, info(3, 2, PhotoFormat::Jpeg)},
      {"frame cut short", jpeg(bytes({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00})),
       PhotoCheckError::Malformed},
      {"segment length below 2", jpeg(bytes({0xFF, 0xE1, 0x00, 0x01, 0x00})),
       PhotoCheckError::Malformed},
      {"segment longer than the data", jpeg(bytes({0xFF, 0xE1, 0x40, 0x00})),
       PhotoCheckError::Malformed},
      {"JPEG 513 wide", jpeg(frame(0xC0, 513, 1)), PhotoCheckError::BadSize},
      {"PNG 512 x 1", png(512, 1), info(512, 1, PhotoFormat::Png)},
      {"PNG 513 x 1", png(513, 1), PhotoCheckError::BadSize},
      {"PNG 0 x 10", png(0, 10), PhotoCheckError::BadSize},
      {"PNG of 23 bytes",
       [] {
         auto p = png(5, 5);
         // Drops the last height byte, since the two sizes take offsets 16 to 23.
         p.resize(23);
         return p;
       }(),
       PhotoCheckError::Malformed},
      {"PNG without IHDR first",
       [] {
         auto p = png(5, 5);
         p[12] = 'X';
         return p;
       }(),
       PhotoCheckError::Malformed},
      {"lossless field 511", lossless(511, 0), info(512, 1, PhotoFormat::Webp)},
      {"lossless field 512", lossless(512, 0), PhotoCheckError::BadSize},
      {"lossless without signature",
       [] {
         auto p = lossless(5, 5);
         // Offset 20 is the first payload byte, the 2F signature.
         p[20] = 0x2E;
         return p;
       }(),
       PhotoCheckError::Malformed},
      {"lossy scaling bits dropped", lossy(0xC8, 0xC0, 0x64, 0x40),
       info(200, 100, PhotoFormat::Webp)},
      {"lossy without start code",
       [] {
         auto p = lossy(8, 0, 8, 0);
         // Offset 24 is the middle byte of the start code.
         p[24] = 0;
         return p;
       }(),
       PhotoCheckError::Malformed},
      {"lossy 0 wide", lossy(0, 0, 8, 0), PhotoCheckError::BadSize},
      {"extended 512 x 512", extended(512, 512), info(512, 512, PhotoFormat::Webp)},
      {"extended 600 x 1", extended(600, 1), PhotoCheckError::BadSize},
      {"RIFF size beyond the data", riff_short, PhotoCheckError::Malformed},
      {"bytes after the RIFF chunk", trailing, info(10, 10, PhotoFormat::Webp)},
      {"unknown VP8 kind", webp('Q', Bytes(20, 0)), PhotoCheckError::Malformed},
      {"RIFF WAVE", wave, PhotoCheckError::UnknownFormat},
      {"GIF",
       [] {
         Bytes g;
         append_text(g, std::string_view("GIF89a\x01\0\x01\0\0\0\0", 13));
         return g;
       }(),
       PhotoCheckError::UnknownFormat},
      {"empty", {}, PhotoCheckError::UnknownFormat},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_photo(c.data), c.expected) << c.name;
}

TEST(PhotoCheck, SizeLimitComesFirst) {
  // A real 256 x 256 frame header padded to exactly the limit is accepted; one byte more is
  // refused whatever the content.
  Bytes big = jpeg(frame(0xC0, 256, 256));
  // The zeros are not walked, because the probe returns at the frame header.
  big.resize(kMaxPhotoBytes, 0);
  EXPECT_EQ(probe_photo(big), info(256, 256, PhotoFormat::Jpeg));
  big.push_back(0);
  EXPECT_EQ(probe_photo(big), PhotoCheck(PhotoCheckError::TooLarge));
}

TEST(PhotoCheck, NamedTypeMustMatchTheBytes) {
  // A sender that calls a PNG a JPEG: the check's format and the named type disagree.
  const auto found = std::get<PhotoInfo>(probe_photo(fixture("photo-40x30.png"))).format;
  EXPECT_TRUE(photo_type_matches(PhotoContentType::Png, found));
  EXPECT_FALSE(photo_type_matches(PhotoContentType::Jpeg, found));
  EXPECT_FALSE(photo_type_matches(PhotoContentType::Other, found));
  EXPECT_EQ(photo_content_type_from_text("image/gif"), PhotoContentType::Other);
  // Media types are matched by exact case.
  EXPECT_EQ(photo_content_type_from_text("IMAGE/PNG"), PhotoContentType::Other);
  EXPECT_EQ(photo_mime_type(PhotoContentType::Other), "application/octet-stream");
  EXPECT_EQ(photo_mime_type(photo_content_type_from_text("image/webp")), "image/webp");
}

}  // namespace
}  // namespace ondix::conta
