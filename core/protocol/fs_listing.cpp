/*
 * Checks requested paths, orders folder entries and cuts a listing into pages joined by cursors.
 * make_fs_page turns a cursor back into a kind and name, builds a sort key from them, keeps the
 * entries that sort after it and encodes the last one sent as the next cursor. Nothing is
 * remembered between calls, so the caller passes the whole folder for each page.
 */
#include "core/protocol/fs_listing.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "core/base/utf8.h"

namespace ondix::protocol {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<FsErrorCode> check_wire_path(std::string_view path) {
  // Must come first, since front() on an empty view is undefined.
  if (path.empty()) return FsErrorCode::NotFound;
  if (path.front() != '/') return FsErrorCode::NotAllowed;
  // NUL is valid UTF-8, so the UTF-8 check would let it through.
  if (path.find('\0') != std::string_view::npos) return FsErrorCode::NotAllowed;
  if (!utf8::valid(path)) return FsErrorCode::NotAllowed;
  return std::nullopt;
}

// Goes from UTF-8 to UTF-16, lowers the case there and converts back. If a step fails the name is
// returned unfolded, so the entry still gets a sort key.
std::string fold_name(std::string_view name) {
  // Names are far below ICU's int32 limits (a file name has at most 255 bytes); a longer text is
  // still handled by the same calls.
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_len = 0;
  // A text never has more UTF-16 units than UTF-8 bytes; the extra unit leaves room for the
  // terminator.
  std::u16string u16(name.size() + 1, u'\0');
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(u16.data()), static_cast<int32_t>(u16.size()),
                       &u16_len, name.data(), static_cast<int32_t>(name.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return std::string(name);
  u16.resize(static_cast<std::size_t>(u16_len));

  // Full default lower-case mapping in the root locale (final sigma handled by ICU).
  std::u16string lower(u16.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t lower_len = u_strToLower(
      reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
      reinterpret_cast<const UChar*>(u16.data()), static_cast<int32_t>(u16.size()), "", &status);
  if (U_FAILURE(status)) return std::string(name);
  lower.resize(static_cast<std::size_t>(lower_len));

  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units.
  std::string out(lower.size() * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len,
              reinterpret_cast<const UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
              &status);
  if (U_FAILURE(status)) return std::string(name);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// The raw name breaks ties between names that fold alike, such as "A" and "a". Without it, a page
// ending at one of them would make the next page skip the other.
FsSortKey fs_sort_key(bool is_dir, std::string_view name) {
  return FsSortKey{is_dir ? 0 : 1, fold_name(name), std::string(name)};
}

std::string make_fs_cursor(bool is_dir, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(4 + name.size() * 2);
  out.append(is_dir ? "3000" : "3100");
  for (const char ch : name) {
    // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex; as
    // unsigned it gives "c3".
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Takes hex digits of either case. An empty cursor passes the even-length check and is refused
// later for having fewer than two bytes.
std::optional<FsCursorPosition> read_fs_cursor(std::string_view cursor) {
  if (cursor.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(cursor.size() / 2);
  for (std::size_t i = 0; i < cursor.size(); i += 2) {
    const int hi = hex_value(cursor[i]);
    const int lo = hex_value(cursor[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (!utf8::valid(bytes)) return std::nullopt;
  // The first U+0000 must be the second character; the first character is then one byte.
  if (bytes.size() < 2 || bytes[1] != '\0' || bytes[0] == '\0') return std::nullopt;
  if (bytes[0] != '0' && bytes[0] != '1') return std::nullopt;
  return FsCursorPosition{bytes[0] == '0', bytes.substr(2)};
}

std::optional<FsPage> make_fs_page(std::vector<FsEntry> folder,
                                   const std::optional<std::string>& cursor) {
  std::optional<FsSortKey> after;
  if (cursor) {
    auto pos = read_fs_cursor(*cursor);
    if (!pos) return std::nullopt;
    after = fs_sort_key(pos->is_dir, pos->name);
  }
  struct Keyed {
    FsSortKey key;
    // Points into folder, which must not grow or shrink until the page has been filled.
    FsEntry* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(folder.size());
  for (auto& e : folder) {
    FsSortKey k = fs_sort_key(e.is_dir, e.name);
    // Strictly greater, so the entry named by the cursor is not sent twice.
    if (after && !(k > *after)) continue;
    keyed.push_back({std::move(k), &e});
  }
  // One entry more than a page is sorted, only to learn whether another page follows: 501
  // candidates give a cursor, 500 do not.
  const std::size_t take = std::min(keyed.size(), kFsListPageSize + 1);
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(take), keyed.end(),
                    [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  FsPage page;
  const std::size_t sent = std::min(take, kFsListPageSize);
  page.entries.reserve(sent);
  for (std::size_t i = 0; i < sent; ++i) page.entries.push_back(std::move(*keyed[i].entry));
  if (take > kFsListPageSize) {
    // Read from the page, because the entry in folder has been moved from.
    const FsEntry& last = page.entries.back();
    page.next_cursor = make_fs_cursor(last.is_dir, last.name);
  }
  return page;
}

}  // namespace ondix::protocol
