// The built-in icon as panels draw it: every size a panel asks for, on light
// and dark panels, and the same pixels as the drawings of the icon's SVG; its
// attention variant the same, and the same pen with a warning mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "menubar/icon.h"
#include "menubar/icon_pixmap.h"
#include "kit/agent_process.h"
#include "kit/png_image.h"
#include "kit/fake_commands.h"

using namespace zavivede;
namespace zt = zavivede::testing;

namespace {

// The sizes of the built-in icon's images, in the file's order.
constexpr int kIconSides[] = {64, 48, 32, 24, 22, 16};

struct Rgb {
  double r, g, b;
};

// Relative luminance, as the accessibility guidelines weigh colours.
double luminanceOf(Rgb c) {
  auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrastBetween(Rgb a, Rgb b) {
  double la = luminanceOf(a), lb = luminanceOf(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb pixelColour(const menubar::Pixmap& p, int x, int y) {
  const uint8_t* px = &p.argb[static_cast<size_t>((y * p.width + x) * 4)];
  return {px[1] / 255.0, px[2] / 255.0, px[3] / 255.0};
}

double alphaAt(const menubar::Pixmap& p, int x, int y) {
  return p.argb[static_cast<size_t>((y * p.width + x) * 4)] / 255.0;
}

// A box of pixels; empty while left > right.
struct Box {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
  void add(int x, int y) {
    left = std::min(left, x), right = std::max(right, x);
    top = std::min(top, y), bottom = std::max(bottom, y);
  }
};

std::vector<menubar::Pixmap> builtInImages(std::span<const uint8_t> ico = menubar::icon::data) {
  auto images = menubar::decodeIco(ico);
  EXPECT_TRUE(images) << images.error().message;
  return images ? *images : std::vector<menubar::Pixmap>{};
}

// Both built-in icons, with the name of their drawings (<name>-<side>.png).
struct BuiltInIcon {
  const char* name;
  std::span<const uint8_t> ico;
  // How opaque the top left pixel may be: the attention icon's round mark
  // sits in that corner, and its halo's smoothing touches the pixel at the
  // smallest sizes.
  double cornerAlpha;
};
const BuiltInIcon kBuiltInIcons[] = {{"zavivede", menubar::icon::data, 0.0},
                                     {"zavivede-attention", menubar::icon::attentionData, 0.5}};

TEST(TrayIcon, HasEveryTraySizeWithAShapeThatFillsIt) {
  for (const BuiltInIcon& icon : kBuiltInIcons) {
    SCOPED_TRACE(icon.name);
    std::vector<menubar::Pixmap> images = builtInImages(icon.ico);
    ASSERT_EQ(images.size(), std::size(kIconSides));
    for (size_t i = 0; i < images.size(); ++i) {
      const menubar::Pixmap& image = images[i];
      const int side = kIconSides[i];
      SCOPED_TRACE(side);
      ASSERT_EQ(image.width, side);
      ASSERT_EQ(image.height, side);
      ASSERT_EQ(image.argb.size(), static_cast<size_t>(side * side * 4));
      int opaque = 0;
      Box shape;
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          if (alphaAt(image, x, y) == 1.0) ++opaque;
          if (alphaAt(image, x, y) > 0.5) shape.add(x, y);
        }
      }
      EXPECT_GT(opaque, side * side / 5) << "bold shapes, not strokes";
      EXPECT_LT(opaque, side * side * 3 / 4) << "a shape, not a tile";
      // Drawn large in its square: within an eighth of each edge.
      const int margin = side / 8;
      EXPECT_LE(shape.left, margin);
      EXPECT_LE(shape.top, margin);
      EXPECT_GE(shape.right, side - 1 - margin);
      EXPECT_GE(shape.bottom, side - 1 - margin);
      EXPECT_LE(alphaAt(image, 0, 0), icon.cornerAlpha) << "the corner is transparent";
      EXPECT_EQ(alphaAt(image, side - 1, 0), 0.0) << "the corner is transparent";
    }
  }
}

// Drawn over a panel's colour, enough of the icon stands out from it, across
// most of the square, and its shape is ringed in light with a dark inside:
// the light rim shows it on a dark panel, the inside on a light one.
TEST(TrayIcon, ReadsOnLightAndDarkPanelsAtEverySize) {
  struct Panel {
    const char* what;
    Rgb colour;
  };
  const Panel panels[] = {
      {"white", {1.0, 1.0, 1.0}},
      {"light grey", {0xf0 / 255.0, 0xf0 / 255.0, 0xf0 / 255.0}},
      {"dark grey", {0x2b / 255.0, 0x2b / 255.0, 0x2b / 255.0}},
      {"black", {0.0, 0.0, 0.0}},
  };
  for (const BuiltInIcon& icon : kBuiltInIcons) {
    SCOPED_TRACE(icon.name);
    std::vector<menubar::Pixmap> images = builtInImages(icon.ico);
    ASSERT_EQ(images.size(), std::size(kIconSides));
    for (const menubar::Pixmap& image : images) {
      const int side = image.width;
      for (const Panel& panel : panels) {
        SCOPED_TRACE(std::to_string(side) + " px on " + panel.what);
        int standing = 0;
        Box seen;
        for (int y = 0; y < side; ++y) {
          for (int x = 0; x < side; ++x) {
            double a = alphaAt(image, x, y);
            Rgb c = pixelColour(image, x, y);
            Rgb shown{c.r * a + panel.colour.r * (1 - a), c.g * a + panel.colour.g * (1 - a),
                      c.b * a + panel.colour.b * (1 - a)};
            // 3:1, what a graphic needs to be made out against its background.
            if (contrastBetween(shown, panel.colour) >= 3.0) {
              ++standing;
              seen.add(x, y);
            }
          }
        }
        EXPECT_GT(standing, side * side / 6);
        EXPECT_GE(seen.right - seen.left + 1, side * 2 / 3);
        EXPECT_GE(seen.bottom - seen.top + 1, side * 2 / 3);
      }

      SCOPED_TRACE(std::to_string(side) + " px");
      int rim = 0, lightRim = 0, inside = 0, darkInside = 0;
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          if (alphaAt(image, x, y) < 0.5) continue;
          bool edge = x == 0 || y == 0 || x == side - 1 || y == side - 1 || alphaAt(image, x - 1, y) < 0.5 ||
                      alphaAt(image, x + 1, y) < 0.5 || alphaAt(image, x, y - 1) < 0.5 ||
                      alphaAt(image, x, y + 1) < 0.5;
          double light = luminanceOf(pixelColour(image, x, y));
          if (edge) {
            ++rim;
            if (light >= 0.7) ++lightRim;
          } else {
            ++inside;
            if (light <= 0.15) ++darkInside;
          }
        }
      }
      // At 16 pixels the halo is one pixel wide, and smoothing mixes some
      // of its pixels with the teal inside.
      EXPECT_GE(lightRim * 5, rim * 4) << lightRim << " of " << rim << " edge pixels are light";
      EXPECT_GE(darkInside * 4, inside) << darkInside << " of " << inside << " inner pixels are dark";
    }
  }
}

// The agent embeds what rsvg-convert drew from the SVG, pixel for pixel.
TEST(TrayIcon, IsTheDrawingOfTheSvgAtEachSize) {
  for (const BuiltInIcon& icon : kBuiltInIcons) {
    SCOPED_TRACE(icon.name);
    std::vector<menubar::Pixmap> images = builtInImages(icon.ico);
    ASSERT_EQ(images.size(), std::size(kIconSides));
    for (size_t i = 0; i < images.size(); ++i) {
      const int side = kIconSides[i];
      SCOPED_TRACE(side);
      auto png = zt::readPng(
          zt::readFile(std::string(ZV_ICON_DIR) + "/" + icon.name + "-" + std::to_string(side) + ".png"));
      ASSERT_TRUE(png) << png.error().message;
      EXPECT_EQ(png->width, side);
      EXPECT_EQ(png->height, side);
      EXPECT_TRUE(png->argb == images[i].argb);
    }
  }
}

// While the agent cannot serve, a panel that draws the attention icon shows
// the same pen with a red mark in its top left corner: the pixels differ
// there, and only there, and the mark is red enough to tell from the teal.
TEST(TrayAttentionIcon, IsThePenWithAWarningMarkInItsCorner) {
  std::vector<menubar::Pixmap> normal = builtInImages(menubar::icon::data);
  std::vector<menubar::Pixmap> attention = builtInImages(menubar::icon::attentionData);
  ASSERT_EQ(normal.size(), std::size(kIconSides));
  ASSERT_EQ(attention.size(), normal.size());
  for (size_t i = 0; i < normal.size(); ++i) {
    const int side = kIconSides[i];
    SCOPED_TRACE(side);
    ASSERT_EQ(attention[i].width, side);
    ASSERT_EQ(attention[i].height, side);
    int differing = 0, outsideTheCorner = 0, red = 0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const size_t at = static_cast<size_t>((y * side + x) * 4);
        bool same = std::equal(&normal[i].argb[at], &normal[i].argb[at + 4], &attention[i].argb[at]);
        if (same) continue;
        ++differing;
        // The mark with its halo: the left 55 % of the top 60 %.
        if (x * 100 >= side * 55 || y * 100 >= side * 60) ++outsideTheCorner;
        Rgb c = pixelColour(attention[i], x, y);
        if (alphaAt(attention[i], x, y) > 0.9 && c.r > 0.6 && c.g < 0.3 && c.b < 0.3) ++red;
      }
    }
    EXPECT_GT(differing, side * side / 10) << "a mark one can see";
    EXPECT_EQ(outsideTheCorner, 0) << "the pen and its line as they are";
    EXPECT_GE(red, side * side / 20) << "a red mark";
  }
}

}  // namespace
