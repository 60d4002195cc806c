/*
 * Reads and writes the indicator's saved place as JSON, chooses where the window opens and decides
 * which of its moves count. The functions touch no window, file or clock: the caller passes in the
 * text, the monitors and the times. Sizes in logical pixels go through one scaling function, and
 * sums of coordinates are made in 64 bits so that values near the 32-bit limits cannot overflow.
 */
#include "app/desktop/indicador_lugar.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/json.h"

namespace ondix::app {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

// A number outside 32 bits is refused, not cut: 2147483648 gives none.
std::optional<std::int32_t> read_i32(const json::Value& v) {
  if (v.is_u64()) {
    if (v.u64() > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int32_t>(v.u64());
  }
  if (v.type() == json::Type::I64) {
    if (v.i64() < kMin) return std::nullopt;
    return static_cast<std::int32_t>(v.i64());
  }
  return std::nullopt;
}

}  // namespace

// Takes {"x":10,"y":20} or [10,20]; one missing or unusable coordinate rejects the whole place.
std::optional<Posicao> decode_posicao(std::string_view text) {
  auto tree = json::read(text);
  if (!tree.ok()) return std::nullopt;
  const json::Value root = tree.value().root();
  std::optional<json::Value> x, y;
  if (root.is_object()) {
    x = root.find("x");
    y = root.find("y");
  } else if (root.is_array() && root.size() == 2) {
    x = root.item(0);
    y = root.item(1);
  }
  if (!x || !y) return std::nullopt;
  auto px = read_i32(*x), py = read_i32(*y);
  if (!px || !py) return std::nullopt;
  return Posicao{*px, *py};
}

std::string encode_posicao(Posicao p) { return fmt::format(R"({{"x":{},"y":{}}})", p.x, p.y); }

// The limits are checked before the cast, because converting an out-of-range double to an integer
// is undefined. 360 at scale 1.25 gives 450.
std::int32_t scaled_pixels(double logical, double scale) {
  const double v = std::round(logical * scale);  // halves away from zero
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(kMin)) return static_cast<std::int32_t>(kMin);
  if (v >= static_cast<double>(kMax)) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(v);
}

// A saved place is kept only if the window fits entirely on one monitor: at scale 1 on a 1920-wide
// monitor at left 0, x = 1560 fits and 1561 does not. Without a fit or a primary monitor the
// result is none.
std::optional<IndicatorPlace> choose_indicator_place(
    const std::optional<Posicao>& saved, const std::vector<capture::MonitorArea>& monitors) {
  if (saved) {
    const std::int64_t x = saved->x, y = saved->y;
    for (const auto& m : monitors) {
      // 288, not the window's inner height: room for the frame around the page.
      const std::int64_t w = scaled_pixels(360, m.scale), h = scaled_pixels(288, m.scale);
      if (x >= m.left && y >= m.top && x + w <= std::int64_t{m.left} + m.width &&
          y + h <= std::int64_t{m.top} + m.height)
        return IndicatorPlace{*saved, m.scale, true};
    }
  }
  for (const auto& m : monitors) {
    if (!m.primary) continue;
    // 376 is the width of 360 plus a margin of 16: that same monitor gives x = 1544 and y = 16.
    const std::int64_t x = std::int64_t{m.left} + m.width - scaled_pixels(376, m.scale);
    const std::int64_t y = std::int64_t{m.top} + scaled_pixels(16, m.scale);
    return IndicatorPlace{{static_cast<std::int32_t>(std::clamp(x, kMin, kMax)),
                           static_cast<std::int32_t>(std::clamp(y, kMin, kMax))},
                          m.scale,
                          false};
  }
  return std::nullopt;
}

// A move exactly one second after the opening already counts. An unknown opening time or minimized
// state does not cause a move to be ignored.
bool indicator_move_ignored(std::optional<std::chrono::steady_clock::time_point> opened_at,
                            std::chrono::steady_clock::time_point now, std::int32_t x,
                            std::int32_t y, std::optional<bool> minimized) {
  if (opened_at && now - *opened_at < std::chrono::seconds(1)) return true;
  if (x <= -30000 || y <= -30000) return true;
  return minimized.value_or(false);
}

}  // namespace ondix::app
