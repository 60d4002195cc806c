// The key-ordered JSON writer's pieces: callers write each object's keys in the order their
// format gives, with these for the values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ondix::json {

// A JSON string: quotes, \" \\ \b \t \n \f \r, other C0 controls as \u00xx (lower-case hex);
// every other byte (solidus, DEL, UTF-8 sequences) copied unchanged.
void append_string(std::string& out, std::string_view text);

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// A 32-bit float in its shortest round-trip decimal form: "0.0", "1.25", "1920.0", "0.000001",
// "1e+13", "1.5e-7", "3.4028235e+38"; null when not finite.
void append_f32(std::string& out, float v);

// A 64-bit float as the reader names it in errors: shortest round-trip digits in plain
// positional notation with at least one fractional digit ("4.0", "-0.0", "1.5").
std::string describe_f64(double v);

}  // namespace ondix::json
