#include "testkit/raw_http_server.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "testkit/loopback.h"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

RawAnswer rawAnswer(const std::string& statusLine, const std::string& body,
                    const HeaderFields& headers) {
  RawAnswer a;
  a.bytes = "HTTP/1.1 " + statusLine + "\r\n";
  for (const auto& [name, value] : headers) a.bytes += name + ": " + value + "\r\n";
  a.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return a;
}

struct RawHttpServer::Impl {
  // Before io: sessions still pending when io goes count themselves out.
  std::atomic<int> open{0};
  asio::io_context io;
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<unix_socket::acceptor> unixAcceptor;
  std::string socketPath;
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  RawScript script;
  std::vector<RecordedRequest> requests;

  RawAnswer answer(const RecordedRequest& req) {
    RawScript current;
    {
      std::lock_guard lock(mutex);
      requests.push_back(req);
      current = script;
    }
    if (!current) return rawAnswer("500 Internal Server Error", "no script set");
    return current(req);
  }

  template <typename Acceptor>
  void accept(Acceptor& acceptor);
};

namespace {

template <typename Socket>
class RawSession : public std::enable_shared_from_this<RawSession<Socket>> {
 public:
  RawSession(RawHttpServer::Impl& server, Socket socket)
      : server_(server), socket_(std::move(socket)) {
    ++server_.open;
  }
  ~RawSession() { --server_.open; }

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(64u << 20);
    http::async_read(socket_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->onRequest();
                     });
  }

  void onRequest() {
    auto msg = parser_->release();
    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    answer_ = server_.answer(req);
    asio::async_write(socket_, asio::buffer(answer_.bytes),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (!ec) self->writeFiller();
                      });
  }

  void writeFiller() {
    if (answer_.filler == 0) return finish();
    if (filler_.empty()) filler_.assign(64 * 1024, 'x');
    const std::size_t n = std::min(answer_.filler, filler_.size());
    answer_.filler -= n;
    asio::async_write(socket_, asio::buffer(filler_.data(), n),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (!ec) self->writeFiller();
                      });
  }

  void finish() {
    if (answer_.closeAtNextRequest) {
      socket_.async_read_some(asio::buffer(scratch_),
                              [self = this->shared_from_this()](beast::error_code, size_t) {
                                beast::error_code ignored;
                                self->socket_.close(ignored);
                              });
      return;
    }
    if (!answer_.hold) {
      beast::error_code ignored;
      socket_.shutdown(Socket::shutdown_both, ignored);
      socket_.close(ignored);
      return;
    }
    // Held until the client gives up; whatever it still sends is ignored.
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) self->finish();
                            });
  }

  RawHttpServer::Impl& server_;
  Socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  RawAnswer answer_;
  std::string filler_;
  char scratch_[512];
};

}  // namespace

template <typename Acceptor>
void RawHttpServer::Impl::accept(Acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](beast::error_code ec, auto socket) {
    if (ec) return;
    using Socket = decltype(socket);
    std::make_shared<RawSession<Socket>>(*this, std::move(socket))->start();
    accept(acceptor);
  });
}

RawHttpServer::RawHttpServer(RawScript script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->tcpAcceptor.emplace(impl_->io);
  impl_->port = listenOnLoopback(*impl_->tcpAcceptor);
  impl_->accept(*impl_->tcpAcceptor);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RawHttpServer::RawHttpServer(const std::string& socketPath, RawScript script)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->socketPath = socketPath;
  ::unlink(socketPath.c_str());
  impl_->unixAcceptor.emplace(impl_->io, unix_socket::endpoint(socketPath));
  impl_->accept(*impl_->unixAcceptor);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RawHttpServer::~RawHttpServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    if (impl->tcpAcceptor) impl->tcpAcceptor->close(ignored);
    if (impl->unixAcceptor) impl->unixAcceptor->close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
  if (!impl_->socketPath.empty()) ::unlink(impl_->socketPath.c_str());
}

void RawHttpServer::setScript(RawScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

uint16_t RawHttpServer::port() const { return impl_->port; }

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> RawHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int RawHttpServer::openConnections() const { return impl_->open.load(); }

}  // namespace testkit
