#pragma once

#include <cstdint>
#include <span>

namespace zavivede::menubar::icon {

// The menu-bar icon: an ICO file holding a pen drawing a signature at each
// size a panel asks for (64, 48, 32, 24, 22 and 16 pixels, in that order),
// each at 32 bits per pixel with alpha. The build draws it from
// src/menubar/zavivede.svg, as it draws the icon theme's PNGs.
extern const std::span<const std::uint8_t> data;

// The icon while the agent cannot serve: the same pen, at the same sizes, with
// a warning mark in its top left corner (the SVG's group "attention").
extern const std::span<const std::uint8_t> attentionData;

}  // namespace zavivede::menubar::icon
