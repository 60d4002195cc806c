// UTF-8 for text from the outside: the strict check (no overlong forms, no surrogates, nothing
// above U+10FFFF), the lenient decoding that turns each bad byte into U+FFFD, and the encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondix::utf8 {
// Length of the valid sequence at `i` (1..4), or 0 when the bytes there are not one.
std::size_t sequence_at(std::string_view s, std::size_t i);
bool valid(std::string_view s);
// The text with every byte that does not start a valid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);
// Code points of the text; a byte that starts no valid sequence stands for U+FFFD.
std::u32string decode(std::string_view s);
// Appends one code point (a scalar value) as UTF-8.
void append(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);
}  // namespace ondix::utf8
