#pragma once

// A PNG reader for the tests, on zlib: enough to check the icon the build
// draws against the pixels the agent embeds and the package installs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zavivede::testing {

struct PngImage {
  int width = 0;
  int height = 0;
  // Rows top down, four bytes a pixel: alpha, red, green, blue.
  std::vector<uint8_t> argb;
  // The chunk types, in the file's order ("IHDR", "IDAT", ...).
  std::vector<std::string> chunks;
};

// An 8-bit RGBA or RGB PNG without interlace, with every filter type; what
// else a PNG may be is an error.
Result<PngImage> readPng(std::string_view file);

}  // namespace zavivede::testing
