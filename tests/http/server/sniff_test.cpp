/*
 * Checks that a content type is told from the first bytes of a body. One table pairs bodies with
 * the expected type, with near misses beside the matches so that a signature that grows too loose
 * is noticed. Two helpers build the bodies whose layout has to add up, an MP4 box and a run of MP3
 * frames. A separate test puts the deciding byte on either side of the kSniffLength limit.
 */
#include "http/server/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using zavivede::http::kSniffLength;
using zavivede::http::sniffContentType;

// Many signatures contain NUL bytes, which a literal keeps only with the s suffix. Without it the
// body ends at the first NUL, as in the two gif rows, where the signature comes earlier and
// nothing is lost.
struct SniffCase {
  std::string name;
  std::string body;
  std::string type;
};

// Builds a box of a four-byte big-endian length, "ftyp", the major brand, four version bytes and
// the compatible brands. Each brand must be exactly four characters, or the ones after it shift
// out of place.
std::string mp4(std::string majorBrand, std::string compatible) {
  std::string box = "\x00\x00\x00"s;
  std::string rest = "ftyp" + majorBrand + "\x00\x00\x02\x00"s + compatible;
  // The length counts its own four bytes: "mp42" without compatible brands gives 4 + 12 = 16, and
  // "isom" with "avc1mp41" gives 24. Only the lowest byte is written, so the box must stay below
  // 256 bytes.
  box.push_back(static_cast<char>(4 + rest.size()));
  return box + rest;
}

// Frames whose header gives bit-rate index 9 at 44.1 kHz, without padding:
// 261 bytes a frame as the sniffing rules reckon it.
std::string mp3Frames(int frames) {
  // 4 header bytes and 257 of filler make 261, so the next frame starts exactly where the first
  // one says it ends. The filler holds no FF that could pass for a frame header.
  std::string frame = "\xFF\xFB\x90\x00"s + std::string(257, '\x55');
  std::string out;
  for (int i = 0; i < frames; ++i) out += frame;
  return out;
}

// Markup may follow white space and HTML tags match in any case, but a tag needs a blank or ">"
// after it: "<pre>" starts like "<p" and still counts as text. XML is case-sensitive, and "%PDF-"
// must be the very first bytes. When nothing matches, a binary control byte such as NUL or 01
// gives application/octet-stream; tab, form feed and escape do not.
TEST(Sniff, TellsTheTypeByTheLeadingBytes) {
  // The aiff and avi literals are split before the "A" because a hex escape swallows every hex
  // digit that follows it. A lone MP3 frame has no second header to confirm it, and the NUL in its
  // own header makes it binary.
  const SniffCase cases[] = {
      {"empty body", "", "text/plain; charset=utf-8"},
      {"json object", R"({"items":[1,2]})", "text/plain; charset=utf-8"},
      {"json with utf-8 text", "{\"nome\":\"Jo\xC3\xA3o\"}", "text/plain; charset=utf-8"},
      {"text with tabs and line ends", "a\tb\r\nc\x0C\x1B", "text/plain; charset=utf-8"},
      {"doctype any case", "<!doctype html><p>x", "text/html; charset=utf-8"},
      {"html after white space", " \t\r\n\x0C<HtMl>", "text/html; charset=utf-8"},
      {"tag followed by a blank", "<p class=x>", "text/html; charset=utf-8"},
      {"comment", "<!-- note -->", "text/html; charset=utf-8"},
      {"script", "<script>alert(1)</script>", "text/html; charset=utf-8"},
      {"tag without a terminating byte", "<pre>", "text/plain; charset=utf-8"},
      {"tag cut at the end", "<html", "text/plain; charset=utf-8"},
      {"white space other than the standard's", "\x0B<html>", "application/octet-stream"},
      {"xml", "  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml in capitals is not xml", "<?XML version=\"1.0\"?>", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf after a blank is text", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be mark", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le mark", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 mark", "\xEF\xBB\xBF{}", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"webp", "RIFF\x10\x20\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff", "FORM\x00\x01\x02\x03" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with tag", "ID3\x03\x00"s, "audio/mpeg"},
      {"mp3 without tag", mp3Frames(2), "audio/mpeg"},
      {"a lone mp3 frame", mp3Frames(1), "application/octet-stream"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\xFF\xFF\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"riff of another kind", "RIFF\x24\x08\x00\x00XXXX"s, "application/octet-stream"},
      {"mp4 major brand", mp4("mp42", ""), "video/mp4"},
      {"mp4 compatible brand", mp4("isom", "avc1mp41"), "video/mp4"},
      {"ftyp without mp4 brand", mp4("qt  ", "qt  "), "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
      {"embedded open type", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"truetype", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
      {"opentype", "OTTO\x00\x0A"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"nul byte", "abc\x00"s, "application/octet-stream"},
      {"escape is not binary", "\x1B[0m", "text/plain; charset=utf-8"},
      {"other control byte", "abc\x01", "application/octet-stream"},
  };
  // A failure is labelled with the name, since many bodies are not printable.
  for (const auto& c : cases) {
    EXPECT_EQ(sniffContentType(c.body), c.type) << c.name;
  }
}

TEST(Sniff, LooksOnlyAtTheLeadingBytes) {
  std::string text(kSniffLength, 'a');
  // The NUL lands at index kSniffLength, the first position that is no longer examined.
  EXPECT_EQ(sniffContentType(text + '\x00'), "text/plain; charset=utf-8");
  // Dropping one letter moves the NUL to index kSniffLength - 1, the last byte examined, and the
  // result turns binary.
  EXPECT_EQ(sniffContentType(text.substr(1) + '\x00'), "application/octet-stream");
  // Leading white space beyond the window leaves no markup to see.
  EXPECT_EQ(sniffContentType(std::string(kSniffLength, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
