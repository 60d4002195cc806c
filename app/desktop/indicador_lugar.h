// Where the session indicator window opens: the saved place read back from its file, the fit test
// against the monitors, the default place on the primary monitor, and which reported moves count
// as the user's. Pure: no files, no windows, no clock.
//
// Places are the window's outer top-left corner in physical pixels of the virtual desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/desktop_windows.h"

namespace ondix::app {

inline constexpr const char* kIndicatorPositionFile = "indicador-janela.json";

// The saved place, the content of the position file.
struct Posicao {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const Posicao&, const Posicao&) = default;
};

// {"x":…,"y":…}: both integers in the signed 32-bit range, other keys ignored; or the array
// [x, y]. Nothing but white space after the value. None when the text does not decode.
std::optional<Posicao> decode_posicao(std::string_view text);
// {"x":…,"y":…} without spaces.
std::string encode_posicao(Posicao p);

// `logical` × `scale` rounded to the nearest integer (halves away from zero), held within the
// signed 32-bit range.
std::int32_t scaled_pixels(double logical, double scale);

struct IndicatorPlace {
  Posicao at;
  double scale = 1.0;
  bool restored = false;  // the saved place was used
  friend bool operator==(const IndicatorPlace&, const IndicatorPlace&) = default;
};

// The saved place when a 360 × 288 logical-pixel rectangle there lies wholly on one monitor (the
// first in the list that holds it); otherwise 376 logical pixels left of the primary monitor's
// right edge and 16 below its top; none without a primary monitor.
std::optional<IndicatorPlace> choose_indicator_place(
    const std::optional<Posicao>& saved, const std::vector<capture::MonitorArea>& monitors);

// Whether a reported move of the indicator is not the user's leaving it somewhere: within the
// first whole second after it was created, to the far-off place of a minimized window
// (a coordinate at or below −30000), or while it is minimized (`minimized` none: unknown).
bool indicator_move_ignored(std::optional<std::chrono::steady_clock::time_point> opened_at,
                            std::chrono::steady_clock::time_point now, std::int32_t x,
                            std::int32_t y, std::optional<bool> minimized);

}  // namespace ondix::app
