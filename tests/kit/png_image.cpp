/*
 * Decodes a PNG into ARGB bytes and notes the chunk types in file order. The chunks are walked and
 * checked first, gathering IHDR and joining the IDAT bodies, which form one zlib stream. After the
 * header is checked, the stream is inflated in one go and each row is unfiltered with the help of
 * the row above. Only 8-bit RGB and RGBA without interlacing are accepted.
 */
#include "kit/png_image.h"

#include <zlib.h>

#include <cstdlib>

#include <fmt/format.h>

namespace zavivede::testing {
namespace {

uint32_t big32(std::string_view d, size_t at) {
  // The step through uint8_t keeps bytes from 0x80 up from being sign-extended.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(d[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For 50, 60 and 52 the
// estimate is 58, the distances are 8, 2 and 6, and the result is 60.
uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

Result<PngImage> readPng(std::string_view file) {
  if (!file.starts_with("\x89PNG\r\n\x1a\n")) return fail("not a PNG file");
  PngImage image;
  std::string header, compressed;
  // Length, type and checksum take 12 bytes around the body, so an IHDR of 13 bytes at 8 puts the
  // next chunk at 33.
  for (size_t at = 8; at + 12 <= file.size();) {
    uint32_t length = big32(file, at);
    // The loop condition keeps this subtraction from going below zero.
    if (length > file.size() - at - 12) return fail("PNG: a chunk is cut short");
    std::string type(file.substr(at + 4, 4));
    std::string_view body = file.substr(at + 8, length);
    // The checksum covers type and body but not the length field.
    uint32_t crc = static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), static_cast<uInt>(length + 4)));
    if (crc != big32(file, at + 8 + length)) return fail("PNG: chunk " + type + " has a bad checksum");
    image.chunks.push_back(type);
    if (type == "IHDR") header = body;
    if (type == "IDAT") compressed += body;
    at += 12 + length;
    if (type == "IEND") break;
  }
  if (header.size() != 13) return fail("PNG: no IHDR");
  image.width = static_cast<int>(big32(header, 0));
  image.height = static_cast<int>(big32(header, 4));
  uint8_t depth = header[8], colour = header[9], interlace = header[12];
  int channels = colour == 6 ? 4 : colour == 2 ? 3 : 0;
  if (depth != 8 || channels == 0 || interlace != 0) {
    return fail(fmt::format("PNG: depth {}, colour type {}, interlace {}", depth, colour, interlace));
  }
  // A size above the int range turns negative and fails here too, before any memory is taken for
  // the pixels.
  if (image.width <= 0 || image.height <= 0 || image.width > 4096 || image.height > 4096) {
    return fail(fmt::format("PNG: {} by {} pixels", image.width, image.height));
  }
  const size_t stride = static_cast<size_t>(image.width) * channels;
  // Each row has a filter byte in front: 2 by 2 RGBA pixels need (8 + 1) * 2 = 18 bytes.
  std::vector<uint8_t> raw((stride + 1) * image.height);
  uLongf rawSize = raw.size();
  if (::uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) !=
          Z_OK ||
      rawSize != raw.size()) {
    return fail("PNG: the image data does not inflate to its size");
  }
  // The row above the first counts as zeros.
  std::vector<uint8_t> previous(stride, 0), row(stride);
  image.argb.reserve(static_cast<size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* in = &raw[y * (stride + 1)];
    uint8_t filter = in[0];
    for (size_t i = 0; i < stride; ++i) {
      // The same channel of the pixel before, already unfiltered; the first pixel has none.
      int left = i >= static_cast<size_t>(channels) ? row[i - channels] : 0;
      int up = previous[i];
      int upLeft = i >= static_cast<size_t>(channels) ? previous[i - channels] : 0;
      int value = in[1 + i];
      switch (filter) {
        case 0: break;
        case 1: value += left; break;
        case 2: value += up; break;
        case 3: value += (left + up) / 2; break;
        case 4: value += paeth(left, up, upLeft); break;
        default: return fail(fmt::format("PNG: row {} has filter type {}", y, filter));
      }
      // Sums wrap modulo 256, as the filters require: 200 + 100 becomes 44.
      row[i] = static_cast<uint8_t>(value);
    }
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = &row[static_cast<size_t>(x) * channels];
      image.argb.insert(image.argb.end(), {channels == 4 ? p[3] : uint8_t{255}, p[0], p[1], p[2]});
    }
    previous = row;
  }
  return image;
}

}  // namespace zavivede::testing
