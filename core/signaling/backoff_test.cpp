/*
 * Checks the back-off arithmetic and the error texts as plain function calls, with no client task
 * or connection. Delays become predictable by passing a generator that returns a fixed value or
 * nothing; one series uses the system generator and is checked against the bounds alone.
 */
#include "core/signaling/client.h"
#include "core/signaling/errors.h"

#include <gtest/gtest.h>

namespace ondix::signaling {
namespace {

using namespace std::chrono_literals;
using Secs = std::chrono::duration<double>;

TEST(Backoff, RangesWithTheRandomFactor) {
  const double lo[] = {0.5, 1, 2, 4, 8, 16, 30, 30, 30, 30};
  const double hi[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60};
  // The largest 53-bit value: 0.5 + 0.5 u rounds to exactly 1.0 in double, so this series covers
  // the step that pulls the delay back below the capped value.
  const std::uint64_t top = (std::uint64_t{1} << 53) - 1;
  Backoff low{1s, 60s, 0}, high{1s, 60s, 0}, real{1s, 60s, 0};
  for (int i = 0; i < 10; ++i) {
    EXPECT_DOUBLE_EQ(
        Secs(next_backoff_delay(low, [] { return std::optional<std::uint64_t>(0); })).count(),
        lo[i]);
    const double h =
        Secs(next_backoff_delay(high, [=] { return std::optional<std::uint64_t>(top); })).count();
    EXPECT_LT(h, hi[i]);
    EXPECT_GT(h, hi[i] * 0.9999);
    const double r = Secs(next_backoff_delay(real)).count();
    EXPECT_GE(r, lo[i]);
    EXPECT_LT(r, hi[i]);
  }
}

TEST(Backoff, GeneratorFailureHalvesAndCounterSaturates) {
  Backoff b{1s, 60s, 0};
  auto failing = [] { return std::optional<std::uint64_t>(); };
  EXPECT_EQ(next_backoff_delay(b, failing), Duration(500ms));
  EXPECT_EQ(next_backoff_delay(b, failing), Duration(1s));
  // The exponent stops at 20, so 1 s × 2^20 is capped to 60 s and halved to 30 s; the counter must
  // not wrap to 0.
  b.attempt = UINT32_MAX;
  EXPECT_EQ(next_backoff_delay(b, failing), Duration(30s));
  EXPECT_EQ(b.attempt, UINT32_MAX);
  Backoff huge{Duration::max() / 4, Duration::max(), 5};  // base × 2^5 overflows
  EXPECT_GT(next_backoff_delay(huge, failing), Duration::max() / 4);
}

TEST(Errors, DebugAndDisplayForms) {
  EXPECT_EQ(SignalingError::connect_failed("tempo de conexão esgotado").debug(),
            "ConnectFailed(\"tempo de conexão esgotado\")");
  EXPECT_EQ(SignalingError::closed(1000, "tchau").debug(),
            "Closed { code: Some(1000), reason: \"tchau\" }");
  EXPECT_EQ(SignalingError::closed(std::nullopt, "").debug(),
            "Closed { code: None, reason: \"\" }");
  EXPECT_EQ(SignalingError::lost("a\"b").debug(), "ConnectionLost(\"a\\\"b\")");
  EXPECT_EQ(SignalingError::rejected(AuthErrorCode::Replaced).debug(), "AuthRejected(Replaced)");
  EXPECT_EQ((SignalingError{SignalingError::Kind::IdleTimeout, {}, {}, {}}).debug(), "IdleTimeout");
  EXPECT_EQ(debug_quote("a\"\\\n\x01é"), "\"a\\\"\\\\\\n\\u{1}é\"");
  // A lone lead byte is not valid UTF-8, so it is escaped, unlike the é above.
  EXPECT_EQ(debug_quote("\xc3"), "\"\\xc3\"");
  EXPECT_EQ((SignalingSendError{SignalingSendError::Kind::SendFailed, "broken pipe"}).text(),
            "falha ao enviar: broken pipe");
  EXPECT_EQ((SignalingSendError{SignalingSendError::Kind::NotConnected, {}}).text(),
            "sinalização desconectada");
}

}  // namespace
}  // namespace ondix::signaling
