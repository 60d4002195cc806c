// Helpers shared by the protocol tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/base/base64.h"
#include "core/protocol/control_message.h"

namespace ondix::protocol::testing {

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string base64_of(const Bytes& b) { return base64_encode(b); }

// `text` reads as `expected` and is written back as `written` (the same text by default).
inline void expect_round_trip(std::string_view text, const ControlMessage& expected,
                              std::string_view written = {}) {
  SCOPED_TRACE(std::string(text));
  const auto r = parse_control_message(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), expected);
  EXPECT_EQ(serialize_control_message(r.value()), written.empty() ? text : written);
}

// `text` is refused with exactly `error` (message plus position suffix, if any).
inline void expect_refused(std::string_view text, std::string_view error) {
  SCOPED_TRACE(std::string(text));
  const auto r = parse_control_message(text);
  ASSERT_FALSE(r.ok()) << "read as " << serialize_control_message(r.value());
  EXPECT_EQ(r.error().text(), error);
}

// `text` is refused with `message` carrying a position (whatever its column).
inline void expect_refused_at(std::string_view text, std::string_view message) {
  SCOPED_TRACE(std::string(text));
  const auto r = parse_control_message(text);
  ASSERT_FALSE(r.ok()) << "read as " << serialize_control_message(r.value());
  EXPECT_EQ(r.error().message, message);
  EXPECT_TRUE(r.error().position.has_value());
}

struct ReadCase {
  std::string_view text;
  std::string_view error;  // empty: accepted
};

// Table runner: accepted texts only need to read; refused ones must give `error` exactly (with
// no position: a record error).
inline void run_read_cases(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = parse_control_message(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace ondix::protocol::testing
