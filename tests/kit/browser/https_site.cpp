#include "kit/browser/https_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "base/handles.h"
#include "kit/sim/registration_ca.h"

namespace zavivede::testing {

namespace {

using SslContext = Owned<SSL_CTX, SSL_CTX_free>;
using SslConnection = Owned<SSL, SSL_free>;

[[noreturn]] void failWith(const std::string& what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error("HTTPS site: " + what + " (" + reason + ")");
}

PKey newKey() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) failWith("key generation failed");
  return key;
}

// Serials drawn at random: every test makes an authority of the same name.
uint64_t randomSerial() {
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) failWith("no random serial");
  return serial >> 1;
}

void writePem(const std::string& file, X509* certificate) {
  Bio out(BIO_new_file(file.c_str(), "w"));
  if (!out || !PEM_write_bio_X509(out.get(), certificate)) failWith("cannot write " + file);
}

// Writes all of `data`; false when the peer went.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool sslWriteAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    size_t written = 0;
    if (SSL_write_ex(ssl, data, size, &written) != 1) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

struct HttpsSite::Impl {
  SslContext context;
  FileDescriptor listener;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex lock;
  std::vector<int> sockets;  // both ends of every relay, to cut them at the end
  std::vector<std::thread> relays;
};

HttpsSite::HttpsSite(const sim::SimServer& site, std::string name)
    : host_(name.empty() ? "127.0.0.1" : name), backendPort_(site.port()), impl_(std::make_unique<Impl>()) {
  // The authority: allowed to issue server certificates, and nothing else.
  static constexpr sim::CertificateExtension kAuthority[] = {
      {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"},
  };
  const std::string names = name.empty() ? "IP:127.0.0.1" : "DNS:" + name + ",IP:127.0.0.1";
  const sim::CertificateExtension siteExtensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, names.c_str()},
      {NID_authority_key_identifier, "keyid:always"},
  };
  PKey authorityKey = newKey();
  sim::Der authorityDer = sim::signCertificate(authorityKey.get(), "zavivede test authority", authorityKey.get(),
                                               nullptr, randomSerial(), 30, kAuthority);
  PKey siteKey = newKey();
  X509Cert certificate = sim::parseCertificate(sim::signCertificate(
      siteKey.get(), host_, authorityKey.get(), &authorityDer, randomSerial(), 7, siteExtensions));

  authorityPem_ = folder_.path() + "/authority.pem";
  writePem(authorityPem_, sim::parseCertificate(authorityDer).get());

  impl_->context = SslContext(SSL_CTX_new(TLS_server_method()));
  if (!impl_->context) failWith("no TLS context");
  SSL_CTX_set_min_proto_version(impl_->context.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(impl_->context.get(), certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->context.get(), siteKey.get()) != 1) {
    failWith("the site's certificate does not fit its key");
  }

  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    throw std::runtime_error("HTTPS site: cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  impl_->listener = std::move(listener);

  impl_->acceptor = std::thread([this, fd = impl_->listener.get()] {
    for (;;) {
      FileDescriptor client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (impl_->stopping) return;
      if (!client) continue;
      std::lock_guard guard(impl_->lock);
      // The handshake is the relay's: a browser opens connections it may
      // never use, and one that stays silent must not hold up the next.
      int socket = client.release();
      impl_->sockets.push_back(socket);
      impl_->relays.emplace_back([this, socket] { relay(socket); });
    }
  });
}

HttpsSite::~HttpsSite() {
  impl_->stopping = true;
  ::shutdown(impl_->listener.get(), SHUT_RDWR);
  impl_->acceptor.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard guard(impl_->lock);
    for (int socket : impl_->sockets) ::shutdown(socket, SHUT_RDWR);
    relays.swap(impl_->relays);
  }
  for (auto& relay : relays) relay.join();
}

std::string HttpsSite::origin() const { return "https://" + host_ + ":" + std::to_string(port_); }

void HttpsSite::relay(int client) {
  // TLS writes with write(), which raises SIGPIPE when the browser has gone:
  // blocked in this thread, it stays pending here and the write fails.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  FileDescriptor clientSocket(client);
  FileDescriptor backend(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Off the list before the descriptors close: a number closed here may be
  // reused at once, and the destructor must not shut down what is not ours.
  struct Unlisted {
    Impl& impl;
    int client, backend;
    ~Unlisted() {
      std::lock_guard guard(impl.lock);
      std::erase(impl.sockets, client);
      std::erase(impl.sockets, backend);
    }
  } unlisted{*impl_, client, backend.get()};
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->stopping || !backend) return;
    impl_->sockets.push_back(backend.get());
  }
  SslConnection ssl(SSL_new(impl_->context.get()));
  if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(backendPort_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(backend.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;

  char buffer[16384];
  for (;;) {
    // What TLS already decrypted is not seen by poll.
    if (SSL_pending(ssl.get()) == 0) {
      pollfd watched[2] = {{client, POLLIN, 0}, {backend.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) return;
      if (watched[1].revents != 0) {
        ssize_t got = ::recv(backend.get(), buffer, sizeof buffer, 0);
        if (got <= 0 || !sslWriteAll(ssl.get(), buffer, static_cast<size_t>(got))) break;
        continue;
      }
      if (watched[0].revents == 0) continue;
    }
    size_t got = 0;
    if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) != 1) break;
    if (!sendAll(backend.get(), buffer, got)) break;
  }
  SSL_shutdown(ssl.get());
}

}  // namespace zavivede::testing
