// The two ends of the relay benchmark, on 127.0.0.1 only.
//
//   relay_probe sink [TABLES_BYTES]
//       A stand-in business system: prints "port N", then answers every
//       request on its own thread. A body (with Content-Length or chunked) is
//       counted and hashed as it arrives and never kept; the answer is
//       {"bytes":N,"hash":"..."}. "/unidade" says no unit exists, "/file"
//       answers 201 with an id, "/action" 200. With TABLES_BYTES the price
//       tables ("getFilteredTables") are that many bytes of a fixed pattern,
//       with their length.
//   relay_probe tables PORT COUNT
//       COUNT price-table requests at once (GET /list-tabela-de-preco/1),
//       each answer read to its end and dropped; prints
//       "seconds=S bytes=N statuses=OK|FAILED".
//   relay_probe send PORT PATH BYTES
//       POSTs BYTES of a fixed pattern with their length, and prints
//       "seconds=S bytes=N mibps=R status=C body=B".
//   relay_probe register PORT IMAGE_BYTES
//       POSTs a customer record with a picture of IMAGE_BYTES (Base64) to
//       /send-costumer and prints "seconds=S status=C".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kPrime = 0x100000001b3ULL;

// A fast running hash over 8-byte words; only ever compared with itself.
class Hash {
 public:
  // Gathers bytes into 8-byte words across calls, so the result doesn't depend on how the network
  // cut the body: 3 bytes and then 13 give the same as 16 at once.
  void add(const char* data, size_t size) {
    while (size > 0) {
      size_t take = std::min(size, 8 - pending_);
      std::memcpy(word_ + pending_, data, take);
      pending_ += take;
      data += take;
      size -= take;
      if (pending_ == 8) {
        uint64_t w;
        std::memcpy(&w, word_, 8);
        h_ = (h_ ^ w) * kPrime;
        pending_ = 0;
      }
    }
  }
  // Mixes in the bytes of an unfinished word one at a time, on a copy of the state, so adding may
  // go on afterwards. After 13 bytes, one word is already in h_ and the last 5 are mixed here.
  uint64_t value() const {
    uint64_t h = h_;
    for (size_t i = 0; i < pending_; ++i) h = (h ^ static_cast<unsigned char>(word_[i])) * kPrime;
    return h;
  }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
  char word_[8] = {};
  // Number of valid bytes in word_; below 8 between calls, since a full word is mixed in at once.
  size_t pending_ = 0;
};

// One send may take only part of the data, so this repeats until all of it is handed over; false
// on the first failure.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a connection closed by the peer a plain error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Buffered reads from a socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buffer_(1 << 20) {}
  // Adds what one recv gives behind the unread bytes, which lie between start_ and end_. False on
  // the end of the stream and on an error alike.
  bool fill() {
    if (start_ == end_) start_ = end_ = 0;
    // With no room left at the end, the unread bytes move to the front. The buffer never grows, so
    // a single line has to fit in its 1 MiB.
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
  // A line without its CRLF; false at the end of the stream.
  bool line(std::string& out) {
    for (;;) {
      // The view is made anew each round, as fill() may have moved the bytes; a CRLF split between
      // two reads is found on the next round.
      std::string_view have(buffer_.data() + start_, end_ - start_);
      size_t eol = have.find("\r\n");
      if (eol != std::string_view::npos) {
        out.assign(have.substr(0, eol));
        start_ += eol + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Passes exactly n bytes to the sink.
  template <class Sink>
  bool take(uint64_t n, Sink&& sink) {
    // Hands the bytes over in pieces straight from the buffer, first those already read along with
    // the headers. The pointer is good only during the call, because the next fill() may overwrite
    // them.
    while (n > 0) {
      if (start_ == end_ && !fill()) return false;
      size_t piece = static_cast<size_t>(std::min<uint64_t>(n, end_ - start_));
      sink(buffer_.data() + start_, piece);
      start_ += piece;
      n -= piece;
    }
    return true;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;
};

bool iequalsPrefix(const std::string& line, const char* name) {
  size_t n = std::strlen(name);
  return line.size() >= n && strncasecmp(line.c_str(), name, n) == 0;
}

// Set by main before sink() starts any thread and only read afterwards, so it needs no lock. At 0,
// a table request gets the ordinary answer.
uint64_t tablesBytes = 0;

// Built once and shared by the serving threads, which only read it. Each byte depends on its index
// alone: for i = 1, 2654435761 >> 13 is 324027, and its low byte is 187.
const std::vector<char>& pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> out(1 << 20);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
    return out;
  }();
  return bytes;
}

bool sendTables(int fd) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(tablesBytes) + "\r\n\r\n";
  if (!writeAll(fd, head.data(), head.size())) return false;
  // Repeats the 1 MiB pattern until the announced length is reached: 2.5 MiB goes out as two whole
  // blocks and a half one.
  for (uint64_t left = tablesBytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, pattern().size()));
    if (!writeAll(fd, pattern().data(), n)) return false;
    left -= n;
  }
  return true;
}

// Answers requests on one connection until the peer closes it, asks for that, or breaks off. Each
// body must be read to its end before the answer, or its remains would be taken for the next
// request line.
void serveConnection(int fd) {
  Reader in(fd);
  std::string line;
  while (in.line(line)) {
    if (line.empty()) continue;
    // Takes what lies between the first two spaces: "POST /file?x=1 HTTP/1.1" gives "/file?x=1".
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    uint64_t length = 0;
    bool chunked = false;
    bool close = false;
    while (in.line(line) && !line.empty()) {
      // 15 is the length of "content-length:"; strtoull skips the space after it. Without this
      // header the length stays 0 and no body is read.
      if (iequalsPrefix(line, "content-length:")) length = std::strtoull(line.c_str() + 15, nullptr, 10);
      if (iequalsPrefix(line, "transfer-encoding:") && line.find("chunked") != std::string::npos) chunked = true;
      if (iequalsPrefix(line, "connection:") && line.find("close") != std::string::npos) close = true;
    }
    Hash hash;
    uint64_t bytes = 0;
    auto sink = [&](const char* data, size_t size) {
      hash.add(data, size);
      bytes += size;
    };
    if (chunked) {
      for (;;) {
        if (!in.line(line)) return;
        // The size is hexadecimal, and strtoull stops at the first other character, so a chunk
        // extension after ';' is ignored.
        uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
        if (size == 0) {
          // The zero chunk may be followed by trailer lines; they are read up to the blank line so
          // that the next request starts cleanly.
          while (in.line(line) && !line.empty()) {
          }
          break;
        }
        // The extra line() consumes the CRLF that closes each chunk's data.
        if (!in.take(size, sink) || !in.line(line)) return;
      }
    } else if (!in.take(length, sink)) {
      return;
    }
    // Looks through the whole target, query included, and comes before the path is cut off below.
    if (tablesBytes > 0 && target.find("getFilteredTables") != std::string::npos) {
      if (!sendTables(fd) || close) return;
      continue;
    }
    int status = 200;
    char body[256];
    std::string path = target.substr(0, target.find('?'));
    if (path == "/unidade") {
      std::snprintf(body, sizeof body, "{\"total_items\":0}");
    } else if (path == "/file") {
      status = 201;
      std::snprintf(body, sizeof body, "{\"id\":77,\"checksum\":\"\",\"bytes\":%" PRIu64 "}", bytes);
    } else {
      std::snprintf(body, sizeof body, "{\"bytes\":%" PRIu64 ",\"hash\":\"%016" PRIx64 "\"}", bytes, hash.value());
    }
    char head[256];
    int headLength = std::snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                                   status, status == 201 ? "Created" : "OK", std::strlen(body));
    if (!writeAll(fd, head, static_cast<size_t>(headLength)) || !writeAll(fd, body, std::strlen(body))) return;
    if (close) return;
  }
}

// Returns only when the listener can't be set up; otherwise it accepts connections until the
// process is ended.
int sink() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one, read back below with getsockname.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::perror("sink");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(addr.sin_port));
  // Output to a pipe is held in a buffer, so without the flush a script waiting for the port would
  // not see it.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The thread owns the descriptor and closes it once the connection is done; nobody joins it.
    std::thread([fd] {
      serveConnection(fd);
      ::close(fd);
    }).detach();
  }
}

// Gives a connected socket or ends the whole process, even when called from one of the threads of
// tables().
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Sends the head and the body the producer writes, reads the whole answer.
template <class Produce>
std::pair<int, std::string> exchange(uint16_t port, const std::string& path, uint64_t length, Produce&& produce) {
  // The producer must write exactly length bytes, as the head announces that number. The answer is
  // read only once the whole body has been handed over.
  int fd = connectTo(port);
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  if (!writeAll(fd, head.data(), head.size()) || !produce(fd)) {
    std::fprintf(stderr, "sending failed\n");
    std::exit(1);
  }
  std::string answer;
  char buffer[65536];
  // Reads until the peer closes, which "Connection: close" in the head asks for; the answer's own
  // length is not looked at.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  // The code follows "HTTP/1.1 ", which is 9 characters long. An answer too short to hold one
  // gives status 0.
  int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  size_t split = answer.find("\r\n\r\n");
  std::string body = split == std::string::npos ? std::string() : answer.substr(split + 4);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return {status, body};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int send(uint16_t port, const std::string& path, uint64_t bytes) {
  std::vector<char> pattern(1 << 20);
  // The same formula as pattern(), worked out before the clock starts so that only the exchange is
  // timed.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto start = std::chrono::steady_clock::now();
  auto [status, body] = exchange(port, path, bytes, [&](int fd) {
    for (uint64_t left = bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, pattern.size()));
      if (!writeAll(fd, pattern.data(), n)) return false;
      left -= n;
    }
    return true;
  });
  double seconds = secondsSince(start);
  // The rate is in MiB: 8388608 bytes in half a second print as 16.0.
  std::printf("seconds=%.3f bytes=%" PRIu64 " mibps=%.1f status=%d body=%s\n", seconds, bytes,
              static_cast<double>(bytes) / (1 << 20) / seconds, status, body.c_str());
  // Only a 200 gives exit code 0, so a 201, which sink() answers for /file, gives 1.
  return status == 200 ? 0 : 1;
}

// Turns each 3 bytes into 4 characters, with '=' filling up a last group of 1 or 2 bytes.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, rounding up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to uint8_t comes first because char may be signed, and a negative value would
    // spread ones over the upper bits.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    // A single byte 'M' (0x4D) gives v = 0x4D0000, so the indexes are 19 and 16 and the result is
    // "TQ==". With two bytes, the third character carries data as well and only one '=' is left.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (i + 1 < bytes.size() ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Counts the body bytes of a chunked stream as it passes, framing left out.
class Dechunker {
 public:
  // False when the framing is broken.
  bool feed(const char* data, size_t size) {
    // All state lives in the members, so a read may end anywhere, even inside a size line. In
    // "5\r\nhello\r\n0\r\n\r\n" the 5 sets left_, the five letters raise body_, the two CRLF bytes
    // are skipped, and the 0 sets done_.
    for (size_t i = 0; i < size;) {
      if (left_ > 0) {
        // Chunk data is counted a piece at a time rather than byte by byte, as far as both the
        // chunk and this read go.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size - i));
        body_ += n;
        left_ -= n;
        i += n;
        if (left_ == 0) skipCrlf_ = 2;
        continue;
      }
      char c = data[i++];
      if (skipCrlf_ > 0) {
        --skipCrlf_;
        continue;
      }
      // Whatever follows the zero chunk, trailers and the last blank line, is ignored.
      if (done_) continue;
      if (c == '\n') {
        // line_ still ends in '\r' here; strtoull stops there, so it needs no trimming.
        uint64_t size = std::strtoull(line_.c_str(), nullptr, 16);
        line_.clear();
        if (size == 0) done_ = true;
        left_ = size;
        continue;
      }
      line_.push_back(c);
      // A size line this long can't be proper framing, and the limit keeps line_ from growing
      // without end.
      if (line_.size() > 1024) return false;
    }
    return true;
  }
  uint64_t body() const { return body_; }
  bool done() const { return done_; }

 private:
  std::string line_;
  uint64_t left_ = 0;
  uint64_t body_ = 0;
  int skipCrlf_ = 0;
  bool done_ = false;
};

// One price-table request; the body's length as it came, or -1.
int64_t fetchTables(uint16_t port) {
  int fd = connectTo(port);
  const std::string request = "GET /list-tabela-de-preco/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!writeAll(fd, request.data(), request.size())) return -1;
  std::string head;
  uint64_t total = 0;
  bool inBody = false;
  bool chunked = false;
  Dechunker chunks;
  std::vector<char> buffer(1 << 16);
  // Chunked bodies are counted by the Dechunker without their framing, others directly in total.
  auto take = [&](const char* data, size_t size) {
    if (chunked) return chunks.feed(data, size);
    total += size;
    return true;
  };
  for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
    if (inBody) {
      if (!take(buffer.data(), static_cast<size_t>(n))) return -1;
      continue;
    }
    head.append(buffer.data(), static_cast<size_t>(n));
    // Searches all of the head gathered so far, as the blank line may be split between two reads.
    size_t split = head.find("\r\n\r\n");
    if (split == std::string::npos) continue;
    inBody = true;
    // Body bytes that came in the same read as the end of the head must be counted too.
    std::string rest = head.substr(split + 4);
    head.resize(split);
    // Header names may come in either case, so the head is lowered before the search for the
    // chunked encoding.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
    if (!take(rest.data(), rest.size())) return -1;
  }
  ::close(fd);
  // "HTTP/1.1 200" is 12 characters, the least that holds a status code at position 9. Any other
  // status counts as a failure.
  if (head.size() < 12 || std::atoi(head.c_str() + 9) != 200) return -1;
  // A chunked answer that ended before its zero chunk was cut off, so it fails even though bytes
  // arrived.
  if (chunked && !chunks.done()) return -1;
  return static_cast<int64_t>(chunked ? chunks.body() : total);
}

int tables(uint16_t port, int count) {
  auto start = std::chrono::steady_clock::now();
  // Sized before the threads start, so each writes a slot of its own without a lock; the values
  // are read only after every join.
  std::vector<int64_t> got(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&, i] { got[static_cast<size_t>(i)] = fetchTables(port); });
  for (auto& t : threads) t.join();
  uint64_t bytes = 0;
  bool ok = true;
  for (int64_t n : got) {
    ok = ok && n >= 0;
    // A failed request's -1 adds nothing to the sum but turns the printed status to FAILED.
    bytes += n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  std::printf("seconds=%.3f bytes=%" PRIu64 " statuses=%s\n", secondsSince(start), bytes, ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}

int registerCustomer(uint16_t port, uint64_t imageBytes) {
  std::string image(imageBytes, '\0');
  // A fixed start gives the same picture on every run. It must not be zero, since shifts and xors
  // of zero stay zero.
  uint64_t x = 88172645463325252ULL;
  for (auto& c : image) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  // The Base64 text needs no JSON escaping and makes the record a third larger than the picture:
  // 3000 bytes become 4000 characters. All of this is done before the clock starts.
  std::string record = "{\"codigo\":\"BENCH-1\",\"descricao\":\"Loja\",\"imagem\":\"" + base64(image) + "\"}";
  auto start = std::chrono::steady_clock::now();
  auto [status, body] = exchange(port, "/send-costumer", record.size(),
                                 [&](int fd) { return writeAll(fd, record.data(), record.size()); });
  // At most 200 characters of the answer are shown.
  std::printf("seconds=%.3f status=%d body=%s\n", secondsSince(start), status, body.substr(0, 200).c_str());
  return status == 200 ? 0 : 1;
}

}  // namespace

// Each mode is taken only with its exact number of arguments; anything else prints the usage and
// returns 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 2) return sink();
  if (mode == "sink" && argc == 3) {
    tablesBytes = std::strtoull(argv[2], nullptr, 10);
    return sink();
  }
  if (mode == "tables" && argc == 4) return tables(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  if (mode == "send" && argc == 5) {
    return send(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], std::strtoull(argv[4], nullptr, 10));
  }
  if (mode == "register" && argc == 4) {
    return registerCustomer(static_cast<uint16_t>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10));
  }
  std::fprintf(stderr, "usage: %s sink [TABLES_BYTES] | send PORT PATH BYTES | tables PORT COUNT | register PORT IMAGE_BYTES\n", argv[0]);
  return 2;
}
