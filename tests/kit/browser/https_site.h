#pragma once

// A page served the way the maker serves its pages: over HTTPS, with a
// certificate the browser checks. The authority is the test's own, made for
// the one site and trusted by the one browser profile that visits it
// (VisitOptions::trustedCaPem); the site's certificate names 127.0.0.1, where
// the site listens.
//
// TLS sits in front of a SimServer, which answers and records the requests as
// it does for a plain page, so a test sets up the page's routes and reads its
// reports the same way for both.

#include <cstdint>
#include <memory>
#include <string>

#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"

namespace zavivede::testing {

class HttpsSite {
 public:
  // Listens on a free port of 127.0.0.1 and hands each request over to `site`,
  // which must outlive this. With a `name`, the certificate names it too and
  // the page's origin is under it (the visit takes the name to 127.0.0.1:
  // VisitOptions::loopbackHosts), as a public site's is.
  explicit HttpsSite(const sim::SimServer& site, std::string name = {});
  ~HttpsSite();
  HttpsSite(const HttpsSite&) = delete;
  HttpsSite& operator=(const HttpsSite&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (or the name's), the page's origin.
  std::string origin() const;
  // The authority's certificate as a PEM file, for the browser to trust.
  const std::string& authorityPem() const { return authorityPem_; }

 private:
  struct Impl;

  void relay(int client);

  TempDir folder_;
  std::string host_;
  std::string authorityPem_;
  uint16_t backendPort_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavivede::testing
