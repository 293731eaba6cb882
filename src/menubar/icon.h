#pragma once

#include <array>
#include <cstdint>

namespace zavivede::menubar::icon {

// The menu-bar icon: an ICO file with one 64x64 image at 32 bits per pixel
// with alpha, a pen drawing a signature. Made by tools/make_icon.py.
extern const std::array<std::uint8_t, 16958> data;

}  // namespace zavivede::menubar::icon
