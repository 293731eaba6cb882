#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace zavivede::menubar {

// An image as desktop icon hosts take it: rows top down, four bytes a pixel
// in the order alpha, red, green, blue (ARGB32 in network byte order).
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

// The first image of an ICO file, which must be an uncompressed bitmap of 32
// bits per pixel with alpha (as the built-in icon is), at most 256 pixels a
// side.
Result<Pixmap> decodeIco(std::span<const uint8_t> ico);

}  // namespace zavivede::menubar
