#pragma once

#include "http/client/http_client.h"

// The client the agent reaches its remote services with. Whatever name or
// address leads a request to this machine's loopback (the LOCAL signing
// service, an issuance base address a page chose, a business system set in
// the environment), it goes only to a service of the user who runs the
// agent: the kernel's socket table says who holds the server's end of the
// connection (platform/socket_owner.h) before any byte of the request is
// sent.
namespace zavivede {

// `options` with the kernel asked who serves a loopback connection, on one
// netlink socket shared by the client's requests.
http::HttpClient::Options serviceClientOptions(http::HttpClient::Options options = {});

}  // namespace zavivede
