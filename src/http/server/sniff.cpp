#include "http/server/sniff.h"

#include <array>
#include <cstdint>

namespace zavivede::http {
namespace {

using namespace std::string_view_literals;

enum class Match : uint8_t {
  Exact,   // the leading bytes are the pattern
  Masked,  // the leading bytes, each ANDed with the mask, are the pattern
  Markup,  // after leading white space, the pattern
  Tag,     // after leading white space, the pattern in any letter case and a blank or ">"
};

struct Signature {
  Match match;
  std::string_view pattern;
  std::string_view type;
  std::string_view mask = {};
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// In the order they are tried; the first that matches decides.
constexpr std::array kSignatures{
    Signature{Match::Tag, "<!DOCTYPE HTML", kHtml},
    Signature{Match::Tag, "<HTML", kHtml},
    Signature{Match::Tag, "<HEAD", kHtml},
    Signature{Match::Tag, "<SCRIPT", kHtml},
    Signature{Match::Tag, "<IFRAME", kHtml},
    Signature{Match::Tag, "<H1", kHtml},
    Signature{Match::Tag, "<DIV", kHtml},
    Signature{Match::Tag, "<FONT", kHtml},
    Signature{Match::Tag, "<TABLE", kHtml},
    Signature{Match::Tag, "<A", kHtml},
    Signature{Match::Tag, "<STYLE", kHtml},
    Signature{Match::Tag, "<TITLE", kHtml},
    Signature{Match::Tag, "<B", kHtml},
    Signature{Match::Tag, "<BODY", kHtml},
    Signature{Match::Tag, "<BR", kHtml},
    Signature{Match::Tag, "<P", kHtml},
    Signature{Match::Tag, "<!--", kHtml},
    Signature{Match::Markup, "<?xml", "text/xml; charset=utf-8"},
    Signature{Match::Exact, "%PDF-", "application/pdf"},
    Signature{Match::Exact, "%!PS-Adobe-", "application/postscript"},
    // Byte-order marks.
    Signature{Match::Exact, "\xFE\xFF", "text/plain; charset=utf-16be"},
    Signature{Match::Exact, "\xFF\xFE", "text/plain; charset=utf-16le"},
    Signature{Match::Exact, "\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    // Images.
    Signature{Match::Exact, "\x00\x00\x01\x00"sv, "image/x-icon"},
    Signature{Match::Exact, "\x00\x00\x02\x00"sv, "image/x-icon"},
    Signature{Match::Exact, "BM", "image/bmp"},
    Signature{Match::Exact, "GIF87a", "image/gif"},
    Signature{Match::Exact, "GIF89a", "image/gif"},
    Signature{Match::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp",
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    Signature{Match::Exact, "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    Signature{Match::Exact, "\xFF\xD8\xFF", "image/jpeg"},
    // Audio and video (MP4, WebM and MP3 without a tag need more than a
    // pattern; they follow the table).
    Signature{Match::Masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff",
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
    Signature{Match::Exact, "ID3", "audio/mpeg"},
    Signature{Match::Exact, "OggS\x00"sv, "application/ogg"},
    Signature{Match::Exact, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    Signature{Match::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi",
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
    Signature{Match::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave",
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv},
};

// Fonts and archives come after the audio and video algorithms.
constexpr std::array kLateSignatures{
    Signature{Match::Masked,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "application/vnd.ms-fontobject",
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv},
    Signature{Match::Exact, "\x00\x01\x00\x00"sv, "font/ttf"},
    Signature{Match::Exact, "OTTO", "font/otf"},
    Signature{Match::Exact, "ttcf", "font/collection"},
    Signature{Match::Exact, "wOFF", "font/woff"},
    Signature{Match::Exact, "wOF2", "font/woff2"},
    Signature{Match::Exact, "\x1F\x8B\x08", "application/x-gzip"},
    Signature{Match::Exact, "PK\x03\x04", "application/zip"},
    Signature{Match::Exact, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Signature{Match::Exact, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
};

uint8_t at(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

bool isWhitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isBinary(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool matches(const Signature& s, std::string_view data) {
  size_t start = 0;
  if (s.match == Match::Markup || s.match == Match::Tag) {
    while (start < data.size() && isWhitespace(at(data, start))) ++start;
  }
  if (data.size() - start < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    uint8_t c = at(data, start + i);
    uint8_t p = at(s.pattern, i);
    switch (s.match) {
      case Match::Exact:
      case Match::Markup:
        if (c != p) return false;
        break;
      case Match::Masked:
        if ((c & at(s.mask, i)) != p) return false;
        break;
      case Match::Tag:
        if (upper(c) != p) return false;
        break;
    }
  }
  if (s.match != Match::Tag) return true;
  size_t next = start + s.pattern.size();
  return next < data.size() && (at(data, next) == ' ' || at(data, next) == '>');
}

uint32_t bigEndian32(std::string_view data, size_t i) {
  return uint32_t{at(data, i)} << 24 | uint32_t{at(data, i + 1)} << 16 | uint32_t{at(data, i + 2)} << 8 |
         uint32_t{at(data, i + 3)};
}

// An "ftyp" box that names an "mp4" brand, major or compatible.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (size_t read = 16; read < boxSize; read += 4) {
    if (data.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element says "webm".
bool isWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (size_t i = 4; i < data.size() && i < 38; ++i) {
    if (i + 1 >= data.size() || at(data, i) != 0x42 || at(data, i + 1) != 0x82) continue;
    i += 2;
    if (i >= data.size()) return false;
    // The element's size, a variable-length integer: its length is told by
    // the position of the first set bit.
    size_t sizeLength = 1;
    for (uint8_t mask = 0x80; sizeLength < 8 && !(at(data, i) & mask); mask >>= 1) ++sizeLength;
    i += sizeLength;
    if (i + 4 > data.size()) return false;
    while (i < data.size() && at(data, i) == 0x00) ++i;
    return data.substr(i, 4) == "webm";
  }
  return false;
}

struct Mp3Frame {
  bool valid = false;
  size_t size = 0;
};

// An MPEG audio frame header at `s` and the length of its frame.
Mp3Frame mp3Frame(std::string_view data, size_t s) {
  static constexpr uint32_t kRates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                        112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kRatesV25[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                           64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kFrequencies[] = {44100, 48000, 32000};
  if (data.size() < s + 4) return {};
  if (at(data, s) != 0xFF || (at(data, s + 1) & 0xE0) != 0xE0) return {};
  if (((at(data, s + 1) & 0x06) >> 1) == 0) return {};
  unsigned bitRate = (at(data, s + 2) & 0xF0) >> 4;
  unsigned sampleRate = (at(data, s + 2) & 0x0C) >> 2;
  if (bitRate == 15 || sampleRate == 3) return {};
  unsigned version = (at(data, s + 1) & 0x18) >> 3;
  uint32_t rate = (version & 0x01) ? kRatesV25[bitRate] : kRates[bitRate];
  size_t size = size_t{rate} * (version == 1 ? 72 : 144) / kFrequencies[sampleRate];
  if (at(data, s + 2) & 0x02) ++size;
  return {true, size};
}

// Two MPEG audio frames one after the other.
bool isMp3WithoutTag(std::string_view data) {
  Mp3Frame first = mp3Frame(data, 0);
  if (!first.valid || first.size < 4 || first.size > data.size()) return false;
  return mp3Frame(data, first.size).valid;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, kSniffLength);
  for (const auto& signature : kSignatures) {
    if (matches(signature, data)) return signature.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  if (isMp3WithoutTag(data)) return "audio/mpeg";
  for (const auto& signature : kLateSignatures) {
    if (matches(signature, data)) return signature.type;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    if (isBinary(at(data, i))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zavivede::http
