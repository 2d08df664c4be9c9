#include "testkit/loopback.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

namespace testkit {

namespace asio = boost::asio;

uint16_t listenOnLoopback(asio::ip::tcp::acceptor& acceptor) {
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(at.protocol());
  acceptor.bind(at);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

asio::ssl::context serverTlsContext(const TlsIdentity& identity) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(identity.certificatePem));
  ctx.use_private_key(asio::buffer(identity.privateKeyPem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace testkit
