#pragma once
// What every loopback test server does the same way: listen on 127.0.0.1 on
// a port the kernel picks, and, for the TLS variants, serve a throw-away
// identity.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>

#include "testkit/http_server.h"

namespace testkit {

// Opens, binds and listens; returns the port chosen.
uint16_t listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor);

// A TLS server context presenting `identity`.
boost::asio::ssl::context serverTlsContext(const TlsIdentity& identity);

}  // namespace testkit
