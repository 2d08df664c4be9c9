#pragma once
// A real HTTP/1.1 server on 127.0.0.1 (port chosen by the kernel) for tests
// of HTTP clients. It records every request as received and answers with what
// the test's handler returns. HttpsServer is the same behind TLS with a
// throw-away self-signed certificate made at start.
//
// Threads: the server runs on one thread of its own; the handler is called
// there, one request at a time. Every public member may be called from any
// thread. The destructor stops the server and drops open connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;    // as sent: origin form ("/a?b") or, to a proxy, absolute form
  HeaderFields headers;  // names as the client spelled them, in order
  std::string body;      // the raw entity body (still compressed if it was sent so)

  // The first value of a header, letter case ignored; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  HeaderFields headers;  // Content-Length is added unless given (not for 1xx/204/304)
  std::string body;
  // Waited before anything of the answer is sent.
  std::chrono::milliseconds delay{0};
  // Sends the headers announcing more body than `body`, then `body`, then
  // nothing more while the connection stays open.
  bool neverFinishBody = false;

  static Reply json(std::string body, int status = 200);
  static Reply withType(int status, std::string contentType, std::string body);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TlsIdentity {
  std::string certificatePem;  // self-signed, for 127.0.0.1 and localhost
  std::string privateKeyPem;
};
// A fresh key and certificate valid for an hour, for the names given in
// subjectAltName form.
TlsIdentity makeSelfSignedIdentity(const std::string& names = "IP:127.0.0.1,DNS:localhost");

class HttpServer {
 public:
  // Without a handler every request is answered 200 with an empty JSON object.
  explicit HttpServer(Handler handler = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https for HttpsServer), without a trailing "/".
  std::string url() const;
  void setHandler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  // The last request; fails the test when there was none.
  RecordedRequest lastRequest() const;
  // Connections accepted since the start.
  int connectionsAccepted() const;

  struct Impl;

 protected:
  HttpServer(Handler handler, const TlsIdentity* tls);

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpsServer : public HttpServer {
 public:
  explicit HttpsServer(Handler handler = {}, TlsIdentity identity = makeSelfSignedIdentity());
  // The certificate, to be trusted through a CA file by the test.
  const TlsIdentity& identity() const { return identity_; }

 private:
  TlsIdentity identity_;
};

}  // namespace testkit
