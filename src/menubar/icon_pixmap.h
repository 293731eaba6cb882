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

// Every image of an ICO file, in the file's order; each must be an
// uncompressed bitmap of 32 bits per pixel with alpha (as the built-in icon's
// are), at most 256 pixels a side.
Result<std::vector<Pixmap>> decodeIco(std::span<const uint8_t> ico);

}  // namespace zavivede::menubar
