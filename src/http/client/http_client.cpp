#include "http/client/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/translation.h"
#include "base/console.h"
#include "base/handles.h"
#include "base/log_body.h"
#include "base/text.h"

namespace zavivede::http {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return equalsIgnoringCase(h.name, name); });
}

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost") || host == "[::1]" || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// 0.0.0.0 or ::, which a connection takes for this machine.
bool isUnspecifiedAddress(const char* address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address, &v4) == 1) return v4.s_addr == INADDR_ANY;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, address, &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

// A numeric address on this machine's loopback: 127.0.0.0/8, ::1, or an
// IPv4 one of those written as IPv6.
bool isLoopbackAddress(const char* address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

struct ParsedUrl {
  std::string host;
  std::string forMessages;  // without user name and password
};

Result<ParsedUrl> parseUrl(const std::string& url) {
  CurlUrl handle(curl_url());
  if (!handle) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return fail(ErrorKind::input, fmt::format("malformed URL \"{}\": {}", printable(url), curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || !text) return {};
    CurlText owned(text);
    return owned.get();
  };
  std::string scheme = part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return fail(ErrorKind::input, fmt::format("unsupported URL scheme \"{}\"", printable(scheme)));
  }
  ParsedUrl parsed;
  parsed.host = part(CURLUPART_HOST);
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  parsed.forMessages = part(CURLUPART_URL);
  return parsed;
}

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  uint64_t maxBody = 0;
  bool tooLarge = false;
  bool cutAtLimit = false;  // the body reached its bound and the rest was left unread
  HttpReply reply;
  uint64_t bodySent = 0;
  std::optional<Error> readerError;
  std::optional<Error> streamError;  // the reply's stream refused a part
  uint64_t bodyReceived = 0;
  bool streamStarted = false;  // the head went to the stream
  std::exception_ptr thrown;
  int headStatus = 0;     // of the last status line
  bool headDone = false;  // the final (non-1xx) reply's head ended
  bool callerLeft = false;
  const LocalServerOwner* localServer = nullptr;
  std::optional<std::string> refused;  // why nothing was sent to the local server
};

bool bodylessStatus(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// Once the final head is in: a body announced past the bound is refused
// before any of it is read, and one within it gets its whole room at once.
bool prepareBody(Transfer& transfer) {
  const HttpReply& reply = transfer.reply;
  if (transfer.request->method == "HEAD" || bodylessStatus(transfer.headStatus)) return true;
  if (reply.header("Transfer-Encoding")) return true;
  const bool streamed = transfer.request->stream != nullptr;
  auto announced = reply.header("Content-Length");
  uint64_t length = 0;
  if (!announced || announced->empty() ||
      std::from_chars(announced->data(), announced->data() + announced->size(), length).ptr !=
          announced->data() + announced->size()) {
    return true;
  }
  if (length > transfer.maxBody && !transfer.request->cutAtLimit) {
    transfer.tooLarge = true;
    return false;
  }
  if (!streamed) transfer.reply.body.reserve(static_cast<size_t>(std::min(length, transfer.maxBody)));
  return true;
}

// Hands the final head to the stream, once: trailers of a chunked body end
// with an empty line too.
bool startStream(Transfer& transfer) {
  ReplyStream* stream = transfer.request->stream;
  if (!stream || transfer.streamStarted || !transfer.headDone) return true;
  transfer.streamStarted = true;
  transfer.reply.status = transfer.headStatus;
  if (!stream->head) return true;
  if (auto taken = stream->head(transfer.reply); !taken) {
    transfer.streamError = taken.error();
    return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  size_t total = line.size();
  try {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    HttpReply& reply = transfer->reply;
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) reply or a proxy's answer came
      // first; only the last reply counts.
      reply.headers.clear();
      transfer->headDone = false;
      transfer->headStatus = 0;
      transfer->streamStarted = false;
      size_t space = line.find(' ');
      reply.protocol = std::string(line.substr(0, space));
      reply.reason.clear();
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
          transfer->headStatus = transfer->headStatus * 10 + (rest[i] - '0');
        }
        size_t second = rest.find(' ');
        if (second != std::string_view::npos) reply.reason = std::string(rest.substr(second + 1));
      }
      return total;
    }
    if (line.empty()) {
      transfer->headDone = transfer->headStatus >= 200;
      if (transfer->streamStarted) return total;
      if (transfer->headDone && !prepareBody(*transfer)) return 0;
      if (!startStream(*transfer)) return 0;
      return total;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !reply.headers.empty()) {
      // An obsolete folded line continues the previous value.
      size_t start = line.find_first_not_of(" \t");
      if (start != std::string_view::npos) reply.headers.back().value += " " + std::string(line.substr(start));
      return total;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    reply.headers.push_back(HttpHeader{std::string(name), std::string(value)});
    return total;
  } catch (...) {
    transfer->thrown = std::current_exception();
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string& body = transfer->reply.body;
  size_t n = size * count;
  if (ReplyStream* stream = transfer->request->stream) {
    if (n > transfer->maxBody - transfer->bodyReceived) {
      transfer->tooLarge = true;
      return 0;
    }
    transfer->bodyReceived += n;
    try {
      if (!startStream(*transfer)) return 0;
      if (!stream->body) return n;
      if (auto taken = stream->body(std::string_view(data, n)); !taken) {
        transfer->streamError = taken.error();
        return 0;
      }
      return n;
    } catch (...) {
      transfer->thrown = std::current_exception();
      return 0;
    }
  }
  if (n > transfer->maxBody - body.size()) {
    if (!transfer->request->cutAtLimit) {
      transfer->tooLarge = true;
      return 0;
    }
    // Kept up to the bound; returning less than was given ends the transfer.
    n = static_cast<size_t>(transfer->maxBody - body.size());
    transfer->cutAtLimit = true;
  }
  try {
    if (n > body.capacity() - body.size()) {
      // Without a length to go by the room doubles, but never past the
      // bound: a body at its bound is held twice only while it moves. A
      // string's own reserve may double past what is asked; an empty one
      // takes exactly that.
      uint64_t wanted = std::max<uint64_t>(uint64_t{body.capacity()} * 2, body.size() + n);
      std::string larger;
      larger.reserve(static_cast<size_t>(std::min(wanted, transfer->maxBody)));
      larger.append(body);
      body.swap(larger);
    }
    body.append(data, n);
    return transfer->cutAtLimit ? 0 : n;
  } catch (...) {
    transfer->thrown = std::current_exception();
    return 0;
  }
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const HttpRequest& request = *transfer->request;
  size_t room = size * count;
  if (request.bodyLength) {
    // Never more than announced: extra bytes would be read by the server as
    // the start of another request.
    room = static_cast<size_t>(std::min<uint64_t>(room, *request.bodyLength - transfer->bodySent));
    if (room == 0) return 0;
  }
  if (!request.bodyReader) {
    size_t n = std::min<size_t>(room, request.body.size() - transfer->bodySent);
    std::memcpy(buffer, request.body.data() + transfer->bodySent, n);
    transfer->bodySent += n;
    return n;
  }
  try {
    Result<size_t> produced = request.bodyReader(buffer, room);
    if (!produced) {
      transfer->readerError = produced.error();
      return CURL_READFUNC_ABORT;
    }
    size_t n = std::min(*produced, room);
    transfer->bodySent += n;
    if (n == 0 && request.bodyLength && transfer->bodySent < *request.bodyLength) {
      transfer->readerError = Error(
          fmt::format("request body ended after {} of {} bytes", transfer->bodySent, *request.bodyLength));
      return CURL_READFUNC_ABORT;
    }
    return n;
  } catch (...) {
    transfer->thrown = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// curl's progress callback, called often during a transfer and about once a
// second while nothing moves: a non-zero answer ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    const RequestScope* scope = transfer->request->scope;
    transfer->callerLeft = scope && scope->cancelled();
  } catch (...) {
    transfer->thrown = std::current_exception();
    return 1;
  }
  return transfer->callerLeft ? 1 : 0;
}

// curl's last call before a request goes out on a connection, a new or a
// reused one, with both its ends: a server on this machine (its loopback, or
// any other of its addresses) must be one of the agent's own user, whatever
// name or address led to it. A
// non-zero answer ends the transfer with nothing of the request sent.
int onConnected(void* user, char* serverIp, char* clientIp, int serverPort, int clientPort) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    if (!serverIp) return CURL_PREREQFUNC_OK;
    // The kernel takes "any address" (0.0.0.0, ::) for this machine, and
    // reaches one of the machine's own addresses from that same address:
    // either way the server is on this machine, as one on the loopback is.
    if (isUnspecifiedAddress(serverIp) && clientIp) serverIp = clientIp;
    bool onThisMachine = isLoopbackAddress(serverIp) || (clientIp && std::string_view(serverIp) == clientIp);
    if (!onThisMachine) return CURL_PREREQFUNC_OK;
    std::string server = std::string_view(serverIp).find(':') == std::string_view::npos
                             ? fmt::format("{}:{}", serverIp, serverPort)
                             : fmt::format("[{}]:{}", serverIp, serverPort);
    if (!clientIp) {
      transfer->refused = _f("who serves {} cannot be learned: the connection has no address", server);
      return CURL_PREREQFUNC_ABORT;
    }
    ConnectionEnds ends{serverIp, static_cast<uint16_t>(serverPort), clientIp, static_cast<uint16_t>(clientPort)};
    Result<uid_t> owner = (*transfer->localServer)(ends);
    // Fails closed: a server nobody can vouch for is treated as a stranger.
    if (!owner) {
      transfer->refused = _f("who serves {} cannot be learned: {}", server, owner.error().message);
      return CURL_PREREQFUNC_ABORT;
    }
    if (*owner != ::geteuid()) {
      transfer->refused = _f("{} is served by uid {}, not by the user who runs the agent (uid {})", server, *owner,
                             ::geteuid());
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  } catch (...) {
    transfer->thrown = std::current_exception();
    return CURL_PREREQFUNC_ABORT;
  }
}

bool methodCarriesBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// "1 MiB", "64 KiB", "200000 bytes".
std::string sizeText(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Result<void> checkHeader(std::string_view name, std::string_view value) {
  if (!isToken(name)) {
    return fail(ErrorKind::input, fmt::format("header name \"{}\" refused: not a valid header name", printable(name)));
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(ErrorKind::input, fmt::format("header \"{}\" refused: its value holds a line break or NUL", name));
  }
  return {};
}

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpReply::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (equalsIgnoringCase(h.name, name)) values.emplace_back(h.value);
  }
  return values;
}

std::string HttpReply::statusText() const {
  std::string_view text = reason;
  if (text.empty()) {
    namespace bhttp = boost::beast::http;
    text = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    if (text == "<unknown-status>") text = {};
  }
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

std::string describeReply(const HttpReply& reply) {
  std::string out = fmt::format("{} {} {{", reply.protocol, reply.statusText());
  bool first = true;
  for (const auto& h : reply.headers) {
    if (!first) out += ", ";
    first = false;
    bool secret = equalsIgnoringCase(h.name, "Authorization") || equalsIgnoringCase(h.name, "Proxy-Authorization") ||
                  equalsIgnoringCase(h.name, "Cookie") || equalsIgnoringCase(h.name, "Set-Cookie");
    out += h.name;
    out += ": ";
    out += secret ? std::string_view(console::kMask) : std::string_view(h.value);
  }
  out += "}";
  // A service may send some hundreds of KB of headers.
  return boundedText(out);
}

// Idle easy handles. A handle is only ever used by the thread that took it
// out; its open connections come back with it for the next request.
class HttpClient::Pool {
 public:
  explicit Pool(size_t capacity) : capacity_(capacity) {}

  CurlEasy take() {
    {
      std::lock_guard guard(lock_);
      if (!idle_.empty()) {
        // The most recently used handle is the likeliest to hold a live
        // connection.
        CurlEasy handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  void give(CurlEasy handle) {
    // Options are cleared; connections, DNS and TLS session caches are kept.
    curl_easy_reset(handle.get());
    std::lock_guard guard(lock_);
    if (idle_.size() < capacity_) idle_.push_back(std::move(handle));
  }

 private:
  std::mutex lock_;
  size_t capacity_;
  std::vector<CurlEasy> idle_;
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {
  initCurlOnce();
  pool_ = std::make_unique<Pool>(options_.idleHandles);
}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::send(const HttpRequest& request) {
  if (!isToken(request.method)) {
    return fail(ErrorKind::input, fmt::format("method \"{}\" refused", printable(request.method)));
  }
  for (const auto& h : request.headers) {
    if (auto ok = checkHeader(h.name, h.value); !ok) return std::unexpected(ok.error());
  }
  auto url = parseUrl(request.url);
  if (!url) return std::unexpected(url.error());
  if (request.scope && request.scope->cancelled()) {
    return fail(ErrorKind::cancelled,
                _f("{} {}: not sent: the caller has gone", request.method, url->forMessages));
  }

  const bool streamed = static_cast<bool>(request.bodyReader);
  const bool withBody = streamed || !request.body.empty() || methodCarriesBody(request.method);

  // curl adds some headers of its own; an empty "Name:" entry removes one.
  CurlList headers;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool listOk = true;
  for (const auto& h : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    listOk = listOk && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (!hasHeader(request.headers, name)) listOk = listOk && append(std::string(name) + ":");
  }
  if (streamed && !request.bodyLength && !hasHeader(request.headers, "Transfer-Encoding")) {
    listOk = listOk && append("Transfer-Encoding: chunked");
  }
  if (!listOk) return fail("out of memory");

  CurlEasy handle = pool_->take();
  if (!handle) return fail("cannot make an HTTP client handle");
  struct Return {
    Pool& pool;
    CurlEasy& handle;
    ~Return() { pool.give(std::move(handle)); }
  } giveBack{*pool_, handle};
  CURL* h = handle.get();

  Transfer transfer;
  transfer.request = &request;
  // A streamed reply costs no memory however long it is.
  transfer.maxBody = request.replyLimit.value_or(request.stream ? UINT64_MAX : options_.maxReplyBody);
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  // Without an overall limit, a peer that vanished must still be noticed.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  // A proxy from the environment must never see traffic meant for this
  // machine.
  if (isLoopbackHost(url->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.freshConnection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!hasHeader(request.headers, "User-Agent") && !options_.userAgent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    // A request with a body is sent once. curl sends a request again on a new
    // connection when a reused one closes before any answer, and the first
    // one may well have been carried out (a signature returned, an order
    // placed). Every body comes through the read callback and none can be
    // rewound, so curl fails instead, and the caller sees the loss.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
    uint64_t length = streamed ? request.bodyLength.value_or(UINT64_MAX) : request.body.size();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(length == UINT64_MAX ? -1 : static_cast<int64_t>(length)));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && withBody) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (options_.localServer) {
    transfer.localServer = &options_.localServer;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  CURLcode code = curl_easy_perform(h);
  if (request.scope) {
    request.scope->memory().noteBuffer(request.body.size());
    request.scope->memory().noteBuffer(transfer.reply.body.capacity());
  }
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);

  std::string prefix = fmt::format("{} {}: ", request.method, url->forMessages);
  if (transfer.refused) return fail(ErrorKind::refused, prefix + _f("not sent: {}", *transfer.refused));
  if (transfer.callerLeft) return fail(ErrorKind::cancelled, prefix + _("dropped: the caller has gone"));
  if (transfer.readerError) return fail(prefix, *transfer.readerError);
  if (transfer.streamError) return fail(prefix, *transfer.streamError);
  if (transfer.tooLarge) {
    return fail(ErrorKind::bound, fmt::format("{}reply body larger than {}, the most this call reads", prefix,
                                              sizeText(transfer.maxBody)));
  }
  // A connection that ended before any reply: a fresh one the server closed
  // at once, or a kept one it closed just as the request went out, which
  // curl would send again but a body is never sent twice.
  if (code == CURLE_GOT_NOTHING || code == CURLE_SEND_FAIL_REWIND) {
    return fail(ErrorKind::transport, prefix + "the connection was closed by the server before a reply");
  }
  const bool cut = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR;
  if (code != CURLE_OK && !(cut && request.keepCutReply && transfer.headDone) && !transfer.cutAtLimit) {
    std::string_view detail = errorText;
    std::string_view general = curl_easy_strerror(code);
    // Whatever curl met on the way (name lookup, connection, TLS, a reply
    // that broke off) is the transport's; only its own memory is not.
    const ErrorKind kind = code == CURLE_OUT_OF_MEMORY ? ErrorKind::other : ErrorKind::transport;
    if (detail.empty()) return fail(kind, prefix + std::string(general));
    if (detail.find(general) != std::string_view::npos) return fail(kind, prefix + std::string(detail));
    return fail(kind, fmt::format("{}{} ({})", prefix, detail, general));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.reply.status = static_cast<int>(status);
  transfer.reply.cut = code != CURLE_OK;
  // A reply without a body reaches the stream at its end.
  if (!startStream(transfer)) return fail(prefix, *transfer.streamError);
  return std::move(transfer.reply);
}

}  // namespace zavivede::http
