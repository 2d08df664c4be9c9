#include "testkit/http_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testkit/loopback.h"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool hasField(const HeaderFields& fields, std::string_view name) {
  for (const auto& f : fields)
    if (sameName(f.first, name)) return true;
  return false;
}

std::string rawAnswer(const Reply& reply, bool headRequest) {
  const auto status = static_cast<unsigned>(reply.status);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodiless && !hasField(reply.headers, "Content-Length")) {
    const size_t announced = reply.body.size() + (reply.neverFinishBody ? 1000 : 0);
    out += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  out += "\r\n";
  if (!headRequest && !bodiless) out += reply.body;
  return out;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const { return hasField(headers, name); }

Reply Reply::json(std::string body, int status) {
  return withType(status, "application/json", std::move(body));
}

Reply Reply::withType(int status, std::string contentType, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

struct HttpServer::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::atomic<int> accepted{0};

  Reply answer(RecordedRequest request) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      h = handler;
    }
    if (!h) return Reply::json("{}");
    try {
      return h(request);
    } catch (const std::exception& e) {
      return Reply::withType(500, "text/plain", e.what());
    }
  }

  void accept();
};

namespace {

template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(HttpServer::Impl& server, Stream stream)
      : server_(server), stream_(std::move(stream)), timer_(server.io) {}

  void start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(64u << 20);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->onRequest();
                     });
  }

  void onRequest() {
    auto msg = parser_->release();
    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    keepAlive_ = msg.keep_alive();
    reply_ = server_.answer(req);
    text_ = rawAnswer(reply_, req.method == "HEAD");
    if (reply_.delay.count() > 0) {
      timer_.expires_after(reply_.delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->write();
      });
    } else {
      write();
    }
  }

  void write() {
    asio::async_write(stream_, asio::buffer(text_),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (!ec) self->afterWrite();
                      });
  }

  void afterWrite() {
    if (reply_.neverFinishBody) {
      // Keep the connection until the client gives up on it.
      stream_.async_read_some(asio::buffer(scratch_),
                              [self = this->shared_from_this()](beast::error_code, size_t) {});
      return;
    }
    if (keepAlive_) read();
  }

  HttpServer::Impl& server_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Reply reply_;
  std::string text_;
  bool keepAlive_ = false;
  char scratch_[512];
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    ++accepted;
    if (tls) {
      using TlsStream = asio::ssl::stream<tcp::socket>;
      std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(socket), *tls))->start();
    } else {
      std::make_shared<Session<tcp::socket>>(*this, std::move(socket))->start();
    }
    accept();
  });
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), nullptr) {}

HttpServer::HttpServer(Handler handler, const TlsIdentity* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls != nullptr) impl_->tls.emplace(serverTlsContext(*tls));
  impl_->port = listenOnLoopback(impl_->acceptor);
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void HttpServer::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

RecordedRequest HttpServer::lastRequest() const {
  std::lock_guard lock(impl_->mutex);
  EXPECT_FALSE(impl_->requests.empty()) << "the server received no request";
  return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

int HttpServer::connectionsAccepted() const { return impl_->accepted.load(); }

HttpsServer::HttpsServer(Handler handler, TlsIdentity identity)
    : HttpServer(std::move(handler), &identity), identity_(std::move(identity)) {}

TlsIdentity makeSelfSignedIdentity(const std::string& names) {
  auto fail = [](const char* what) {
    throw std::runtime_error(std::string("tls identity: ") + what);
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial & 0x7fffffff);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarvelo test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_alt_name, names.c_str()},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) fail("sign");

  auto pem = [&](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!write(bio.get())) fail("pem");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  TlsIdentity id;
  id.certificatePem = pem([&](BIO* b) { return PEM_write_bio_X509(b, x) == 1; });
  id.privateKeyPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return id;
}

}  // namespace testkit
