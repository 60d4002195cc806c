// Raw pointer shapes: conversion to a `CursorImage` and drawing into captured frames.
//
// The X server hands out the pointer as premultiplied ARGB (XFixes); it arrives here as a
// `Color` shape with straight alpha. The monochrome and masked-colour kinds keep the classic
// AND/XOR semantics so that any source of pointer shapes can be composed the same way.
// Pure computations on memory, called on the capture's thread.
#pragma once

#include "capture/cursor_image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondix::capture {

enum class PointerShapeKind {
  Monochrome,   // 1 bit a pixel; AND mask rows, then XOR mask rows below them
  Color,        // B, G, R, alpha
  MaskedColor,  // B, G, R, mask (0: replace, otherwise XOR)
};

struct RawPointerShape {
  std::vector<std::uint8_t> bytes;
  std::int32_t hot_x = 0, hot_y = 0;
  std::uint32_t width = 0, height = 0;  // Monochrome: height covers both masks
  std::uint32_t pitch = 0;
  PointerShapeKind kind = PointerShapeKind::Color;

  friend bool operator==(const RawPointerShape&, const RawPointerShape&) = default;
};

// Width not 0, a pitch wide enough for the kind, bytes covering pitch × height, and for
// Monochrome at least one row in each mask.
bool is_usable(const RawPointerShape& shape);

// What the capture remembers of the pointer between frames.
struct PointerShapeState {
  std::optional<RawPointerShape> last_raw;
  SharedCursorImage shape;  // the converted form of `last_raw`; none when unconvertible
  bool pointer_visible = false;
};

// Takes a newly reported shape. Returns true when the visible pointer changed (a different
// shape while the pointer is visible). An identical shape keeps the converted picture.
bool convert_pointer_shape(PointerShapeState& state, RawPointerShape shape);

// A `Color` shape from the X server's premultiplied ARGB pixels (one pixel per element, alpha
// in the top byte), un-premultiplied to straight alpha.
RawPointerShape shape_from_premultiplied_argb(std::span<const std::uint32_t> argb,
                                              std::uint32_t width, std::uint32_t height,
                                              std::int32_t hot_x, std::int32_t hot_y);

// The part of a frame that composition drew into.
struct CursorRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const CursorRect&, const CursorRect&) = default;
};

// Draws `shape` with its top-left corner at (px, py) into a BGRA frame, clipped to the frame.
// Draws nothing (none) when the pointer is hidden, there is no usable shape, or the frame's
// stride or size is inconsistent. Every drawn pixel gets alpha 255.
std::optional<CursorRect> compose_cursor(std::span<std::uint8_t> frame, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride,
                                         const RawPointerShape* shape, std::int32_t px,
                                         std::int32_t py, bool visible);

}  // namespace ondix::capture
