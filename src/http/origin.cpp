#include "http/origin.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/punycode.h"
#include "base/text.h"

namespace zavivede::http {
namespace {

constexpr std::string_view kAcePrefix = "xn--";
// A host name takes at most 253 bytes; an origin text of a few hundred bytes
// is more than any site's.
constexpr size_t kLongestOrigin = 2048;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The label in lower case, as browsers map a host name before they send it:
// ASCII letters, and the capitals of Latin-1 (Portuguese's accented letters
// among them). Other letters are taken as written.
std::string folded(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size();) {
    unsigned code = 0;
    size_t length = utf8SequenceLength(label, i, &code);
    if (length == 2 && code >= 0xc0 && code <= 0xde && code != 0xd7) {
      code += 0x20;
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (length == 0) {
      // Left for the encoder, which refuses it.
      out += label.substr(i);
      break;
    } else {
      out += length == 1 ? std::string(1, lower(label[i])) : std::string(label.substr(i, length));
    }
    i += length;
  }
  return out;
}

// One label of a host name in its ASCII form; a label outside ASCII is given
// its Punycode. Upper-case ASCII is folded; other letters are taken as they
// are written, as browsers fold them before they send an origin.
Result<std::string> asciiLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 * 4) {
    return fail(ErrorKind::input, "a host name with an empty or too long label");
  }
  bool ascii = true;
  for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out = lowered(label);
  } else {
    auto coded = punycodeEncode(folded(label));
    if (!coded) return fail(ErrorKind::input, "a host name that is not valid UTF-8");
    out = std::string(kAcePrefix) + *coded;
  }
  if (out.size() > 63) return fail(ErrorKind::input, "a host name with a label longer than 63 bytes");
  for (char c : out) {
    if (!isHostChar(c)) {
      return fail(ErrorKind::input, fmt::format("a host name with the character '{}'", printable(std::string(1, c))));
    }
  }
  return out;
}

Result<std::string> asciiHost(std::string_view host) {
  // A trailing dot names the same host to the resolver, but browsers keep it
  // as another origin, and so does the agent.
  bool rooted = host.ends_with('.');
  if (rooted) host.remove_suffix(1);
  if (host.empty()) return fail(ErrorKind::input, "no host");
  std::string out;
  for (std::string_view label : split(host, '.')) {
    auto ascii = asciiLabel(label);
    if (!ascii) return std::unexpected(ascii.error());
    if (!out.empty()) out += '.';
    out += *ascii;
  }
  if (out.size() > 253) return fail(ErrorKind::input, "a host name longer than 253 bytes");
  if (rooted) out += '.';
  return out;
}

Result<std::string> ipv6Host(std::string_view literal) {
  in6_addr address{};
  std::string text(literal);
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) {
    return fail(ErrorKind::input, "an IPv6 address that is not one");
  }
  char canonical[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
  return std::string(canonical);
}

Result<uint16_t> portOf(std::string_view digits, std::string_view scheme) {
  if (digits.empty()) return defaultPort(scheme);
  if (digits.size() > 5) return fail(ErrorKind::input, "a port outside 1 to 65535");
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(ErrorKind::input, "a port that is not a number");
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return fail(ErrorKind::input, "a port outside 1 to 65535");
  return static_cast<uint16_t>(port);
}

// Whether a decoded label may be shown as it reads: no control or format
// character (a right-to-left override, a zero-width joiner) that would make
// it look like another name. A label with one is shown in its ASCII form only.
bool showable(std::string_view utf8) {
  // An ASCII label written as Punycode is no name a browser makes.
  bool outsideAscii = false;
  for (char c : utf8) outsideAscii = outsideAscii || static_cast<unsigned char>(c) >= 0x80;
  if (!outsideAscii) return false;
  for (size_t i = 0; i < utf8.size();) {
    unsigned code = 0;
    size_t length = utf8SequenceLength(utf8, i, &code);
    if (length == 0) return false;
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || (code >= 0x200b && code <= 0x200f) ||
        (code >= 0x2028 && code <= 0x202e) || (code >= 0x2060 && code <= 0x206f) || code == 0xfeff ||
        (code >= 0xfff0 && code <= 0xffff))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string Origin::text() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != defaultPort(scheme)) out += fmt::format(":{}", port);
  return out;
}

std::string Origin::display() const {
  std::string readable;
  bool coded = false;
  bool first = true;
  for (std::string_view label : split(host, '.')) {
    if (!first) readable += '.';
    first = false;
    std::string part(label);
    if (label.size() > kAcePrefix.size() && equalsIgnoringCase(label.substr(0, kAcePrefix.size()), kAcePrefix)) {
      if (auto decoded = punycodeDecode(label.substr(kAcePrefix.size())); decoded && showable(*decoded)) {
        part = *decoded;
        coded = true;
      }
    }
    readable += part;
  }
  if (!coded) return text();
  return fmt::format("{} ({})", text(), readable);
}

bool Origin::loopback() const {
  if (host == "localhost" || host == "localhost." ||
      (host.size() > 10 && host.ends_with(".localhost")))
    return true;
  if (host == "::1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool Origin::secure() const { return scheme == "https" || (scheme == "http" && loopback()); }

Result<Origin> parseOrigin(std::string_view text, OriginText kind) {
  text = trim(text);
  if (text.size() > kLongestOrigin) return fail(ErrorKind::input, "an origin longer than any site's");
  if (text == "null") return fail(ErrorKind::input, "the origin \"null\": the browser does not say which site it is");
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail(ErrorKind::input, "no \"scheme://\"");
  Origin origin;
  for (char c : text.substr(0, colon)) {
    if (!isSchemeChar(c)) return fail(ErrorKind::input, "a scheme with characters no scheme has");
  }
  origin.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && kind == OriginText::Exact) {
    return fail(ErrorKind::input, "a path after the origin");
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (kind == OriginText::Exact) return fail(ErrorKind::input, "credentials in an origin");
    authority = authority.substr(at + 1);
  }
  std::string_view host, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::input, "an IPv6 address without its \"]\"");
    auto v6 = ipv6Host(authority.substr(1, close - 1));
    if (!v6) return std::unexpected(v6.error());
    origin.host = *v6;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail(ErrorKind::input, "characters after an IPv6 address");
    port = after.empty() ? after : after.substr(1);
  } else {
    size_t portColon = authority.rfind(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
    auto ascii = asciiHost(host);
    if (!ascii) return std::unexpected(ascii.error());
    origin.host = *ascii;
  }
  auto number = portOf(port, origin.scheme);
  if (!number) return std::unexpected(number.error());
  if (*number == 0) {
    return fail(ErrorKind::input, fmt::format("the scheme \"{}\" has no default port", printable(origin.scheme)));
  }
  origin.port = *number;
  return origin;
}

}  // namespace zavivede::http
