// Writes the agent's built-in icon as a PNG file, for the desktop's icon
// theme:
//
//   zavivede_icon_png OUT.png
//
// The picture data goes into stored (uncompressed) deflate blocks: 16 KiB of
// pixels need no compressor, and the build none of its own.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "menubar/icon.h"
#include "menubar/icon_pixmap.h"

namespace {

using Bytes = std::vector<uint8_t>;

void putBig32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void putChunk(Bytes& png, const char* type, const Bytes& data) {
  putBig32(png, static_cast<uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  putBig32(png, crc32(typed.data(), typed.size()));
}

// A zlib stream of stored blocks.
Bytes storedZlib(const Bytes& raw) {
  Bytes out{0x78, 0x01};
  size_t at = 0;
  do {
    size_t length = std::min<size_t>(raw.size() - at, 65535);
    bool last = at + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(~length));
    out.push_back(static_cast<uint8_t>(~length >> 8));
    out.insert(out.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + length));
    at += length;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  putBig32(out, b << 16 | a);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  auto pixmap = zavivede::menubar::decodeIco(zavivede::menubar::icon::data);
  if (!pixmap) {
    std::fprintf(stderr, "%s\n", pixmap.error().message.c_str());
    return 1;
  }
  // Rows of red, green, blue, alpha, each behind the filter type 0 (none).
  Bytes raw;
  for (int y = 0; y < pixmap->height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < pixmap->width; ++x) {
      const uint8_t* argb = &pixmap->argb[static_cast<size_t>((y * pixmap->width + x) * 4)];
      raw.insert(raw.end(), {argb[1], argb[2], argb[3], argb[0]});
    }
  }
  Bytes header;
  putBig32(header, static_cast<uint32_t>(pixmap->width));
  putBig32(header, static_cast<uint32_t>(pixmap->height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits a sample, RGBA, deflate, no filter choice, no interlace

  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", storedZlib(raw));
  putChunk(png, "IEND", {});

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
