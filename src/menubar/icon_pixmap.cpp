/*
 * Turns the bytes of an ICO file held in memory into ARGB images. decodeIco checks the file header
 * and the directory, then hands decodeImage one directory entry at a time; that finds the bitmap,
 * checks its header and reorders its pixels. Lengths are checked before the bytes they cover are
 * read, and the first failure ends the whole decoding with its error.
 */
#include "menubar/icon_pixmap.h"

#include <fmt/format.h>

namespace zavivede::menubar {
namespace {

// Neither reader checks bounds, so callers make sure the bytes exist first. The top byte is
// widened before its shift because 0x80 or more would not fit a signed int.
uint32_t le32(std::span<const uint8_t> d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}
uint16_t le16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

constexpr size_t kIcoHeader = 6;
constexpr size_t kDirectoryEntry = 16;
constexpr size_t kBitmapHeader = 40;
constexpr int kLargestSide = 256;

}  // namespace

namespace {

Result<Pixmap> decodeImage(std::span<const uint8_t> ico, size_t entry) {
  uint32_t size = le32(ico, entry + 8);
  uint32_t offset = le32(ico, entry + 12);
  // The offset is compared first so that the subtraction after it cannot wrap around.
  if (offset > ico.size() || size > ico.size() - offset || size < kBitmapHeader) {
    return fail("ICO file: the image lies outside the file");
  }
  std::span<const uint8_t> bitmap = ico.subspan(offset, size);
  uint32_t headerSize = le32(bitmap, 0);
  int32_t width = static_cast<int32_t>(le32(bitmap, 4));
  // The height counts the colour image and the transparency mask below it.
  int32_t height = static_cast<int32_t>(le32(bitmap, 8)) / 2;
  uint16_t bitsPerPixel = le16(bitmap, 14);
  uint32_t compression = le32(bitmap, 16);
  if (headerSize < kBitmapHeader || headerSize > bitmap.size() || bitsPerPixel != 32 || compression != 0) {
    return fail(fmt::format("ICO file: {} bits per pixel, compression {}: only uncompressed 32-bit images are read",
                            bitsPerPixel, compression));
  }
  // The limit also bounds the sizes below: 256 by 256 pixels is 262144 bytes of colour.
  if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide) {
    return fail(fmt::format("ICO file: an image of {} by {} pixels", width, height));
  }
  size_t rowBytes = static_cast<size_t>(width) * 4;
  size_t colourBytes = rowBytes * static_cast<size_t>(height);
  if (colourBytes > bitmap.size() - headerSize) return fail("ICO file: the image is cut short");

  Pixmap pixmap{width, height, std::vector<uint8_t>(colourBytes)};
  std::span<const uint8_t> colour = bitmap.subspan(headerSize, colourBytes);
  for (int y = 0; y < height; ++y) {
    // Bitmap rows run bottom up, four bytes a pixel: blue, green, red, alpha.
    std::span<const uint8_t> row = colour.subspan(static_cast<size_t>(height - 1 - y) * rowBytes, rowBytes);
    // With a height of 16, output row 0 comes from stored row 15. Each pixel's bytes are reversed:
    // 10 20 30 FF becomes FF 30 20 10.
    uint8_t* out = pixmap.argb.data() + static_cast<size_t>(y) * rowBytes;
    for (size_t x = 0; x < rowBytes; x += 4) {
      out[x] = row[x + 3];
      out[x + 1] = row[x + 2];
      out[x + 2] = row[x + 1];
      out[x + 3] = row[x];
    }
  }
  return pixmap;
}

}  // namespace

Result<std::vector<Pixmap>> decodeIco(std::span<const uint8_t> ico) {
  if (ico.size() < kIcoHeader + kDirectoryEntry || le16(ico, 0) != 0 || le16(ico, 2) != 1 || le16(ico, 4) == 0) {
    return fail("not an ICO file");
  }
  size_t count = le16(ico, 4);
  // The count is at most 65535, so this product cannot overflow.
  if (ico.size() < kIcoHeader + count * kDirectoryEntry) return fail("ICO file: the directory is cut short");
  std::vector<Pixmap> images;
  for (size_t i = 0; i < count; ++i) {
    auto image = decodeImage(ico, kIcoHeader + i * kDirectoryEntry);
    if (!image) return std::unexpected(image.error());
    images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace zavivede::menubar
