/*
 * Serves HTTP requests from an I/O thread and keeps agent configurations and reports in memory.
 * start() loads the optional executable, binds, queues the first accept and launches the thread;
 * stop() closes the listener on that thread and joins it. Each accepted connection becomes a
 * Session, which passes its requests to Impl::answer and writes the results, or gives its socket
 * to the upgrade handler. answer() checks token and encoding, unpacks the body, then picks a
 * registered route or builtin(). Configurations and reports are shared with outside callers under
 * stateMutex, while routes and the upgrade handler are read without a lock.
 */
#include "devserver/dev_server.h"

#include <openssl/evp.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "devserver/upgrade.h"
#include "platform/fs/read_file.h"
#include "platform/net/gzip.h"
#include "platform/uuid.h"

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

// Agents send small JSON; this leaves room and still bounds a bad client.
constexpr size_t kMaxBody = 16u << 20;
// An idle keep-alive connection is dropped after this long.
constexpr auto kIdleLimit = std::chrono::seconds(60);

std::string bytesNote(const std::string& what, size_t size) {
  return what + " (" + std::to_string(size) + " bytes)";
}

// contentType stays empty here, which makes answer() label the body as JSON and consider gzip for
// it.
RouteAnswer jsonAnswer(int status, const Json& body, std::string note) {
  return {status, body.dump(), std::move(note)};
}

RouteAnswer errorAnswer(int status, const std::string& text) {
  return jsonAnswer(status, Json{{"error", text}}, text);
}

// The agent checks its download against this; the server is the one place
// that knows what it meant to send.
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest sets size to the digest's real length, 32 bytes for SHA-256, so the result has 64
  // hex digits.
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xa7 gives index 10, 'a', and then index 7, '7'.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Both maps are keyed by this one spelling, so different accepted forms of a UUID reach the same
// entry. Text that does not parse gives nullopt.
std::optional<std::string> uuidKey(std::string_view text) {
  auto id = platform::Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->text();
}

}  // namespace

bool validHealthStatus(int status) { return status == 200 || status == 500 || status == 401; }

namespace {}  // namespace

struct DevServer::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool started = false;
  uint16_t port = 0;

  // While this is empty, an upgrade request is answered like an ordinary one.
  UpgradeHandler upgrade;
  struct RouteEntry {
    std::string method;
    std::string prefix;
    Route route;
  };
  // Searched in order of registration, and the first match wins, so a longer prefix must be added
  // before a shorter one that covers it.
  std::vector<RouteEntry> routes;

  mutable std::mutex stateMutex;
  std::map<std::string, std::string> configs;
  std::map<std::string, std::string> reports;
  // Atomic because setHealthStatus() writes it from other threads without taking stateMutex.
  std::atomic<int> healthStatus{200};
  // The served executable; written by start() before the I/O thread runs.
  std::shared_ptr<const std::string> served;
  std::string servedSha256;

  std::mutex logMutex;

  // The mutex is held during the callback, which keeps lines whole. options.log must therefore not
  // call logLine() on the same server, since std::mutex is not recursive.
  void logLine(const std::string& line) {
    std::lock_guard lock(logMutex);
    if (options.log) {
      options.log(line);
    } else {
      std::cout << line << std::endl;
    }
  }

  void accept();
  http::response<http::string_body> answer(const HttpRequest& req, const std::string& path,
                                           const std::string& query);
  RouteAnswer builtin(const RouteRequest& r);
  // A missing header is refused even when the configured token is empty; the value must match in
  // full.
  bool tokenAccepted(const HttpRequest& req) const {
    auto it = req.find(kTokenHeader);
    return it != req.end() && it->value() == options.token;
  }
};

namespace {

// Owned only by the handlers of its pending operations: each captures shared_from_this(), and once
// no operation is pending the session is destroyed and its socket closed. One request is handled
// at a time, in the circle read(), onRequest(), write, read().
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(DevServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void read() {
    // A parser takes one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    // Set again for each request, so a busy connection may live longer than the limit.
    stream_.expires_after(kIdleLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       // On an error, a timeout or a body over the limit nothing is restarted or
                       // answered, and the connection ends with the session.
                       if (!ec) self->onRequest();
                     });
  }

 private:
  void onRequest() {
    HttpRequest req = parser_->release();
    const std::string target(req.target());
    const auto q = target.find('?');
    // Without a '?' q is npos and substr takes the whole target. For "/rmm/update?x=1" q is 11,
    // which gives the path "/rmm/update" and the query "x=1".
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    const std::string method(req.method_string());

    // If one of these conditions fails, the request goes on to answer(), where a wrong token gets
    // its 401 because the path starts with /rmm/.
    if (path.starts_with("/rmm/ws/") && beast::websocket::is_upgrade(req) &&
        server_.tokenAccepted(req) && server_.upgrade) {
      server_.logLine(method + " " + path + " upgrade handed to the event channel");
      // The idle limit must not follow the socket to the event channel, where long silence is
      // normal. After the hand-over no operation holds this session, so it is destroyed.
      stream_.expires_never();
      server_.upgrade(stream_.release_socket(), std::move(req));
      return;
    }

    // Kept in a member because async_write only refers to the message, which must live until the
    // handler runs.
    res_ = server_.answer(req, path, query);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && self->res_.keep_alive()) {
        self->read();
      } else {
        // Ends the sending side so that the client sees the end of the answer; the socket itself
        // closes when the handler lets go of the session.
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
    });
  }

  DevServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

}  // namespace

void DevServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by stop()
    std::make_shared<Session>(*this, std::move(socket))->read();
    // One async_accept takes one connection, so it is queued again each time; this also keeps
    // io.run() supplied with work.
    accept();
  });
}

// Runs on the I/O thread. The checks go from cheap to costly: token, encoding, unpacking, route;
// the first that fails decides the answer, and a request refused here still gets its log line.
http::response<http::string_body> DevServer::Impl::answer(const HttpRequest& req,
                                                          const std::string& path,
                                                          const std::string& query) {
  RouteRequest r;
  r.method = std::string(req.method_string());
  r.path = path;
  r.query = query;

  RouteAnswer a;
  const std::string encoding(req[http::field::content_encoding]);
  // The task routes make a connected agent run commands as root and hand back
  // what they printed, so they take the same token as the agent's own calls.
  // So do the routes that change what the agents are told: a new
  // configuration or health answer reaches every agent of this server.
  const bool guarded = path.starts_with("/rmm/") || path.starts_with("/dev/task/") ||
                       path.starts_with("/dev/answers/") || path.starts_with("/dev/config/") ||
                       path == "/dev/health";
  if (guarded && !tokenAccepted(req)) {
    a = errorAnswer(401, "unauthorized: missing or wrong token");
  } else if (!encoding.empty() && encoding != "gzip") {
    a = errorAnswer(415, "unsupported content encoding " + encoding);
  } else {
    bool bodyOk = true;
    if (encoding == "gzip") {
      // The limit applies again to the unpacked size, since a small gzip body can expand far
      // beyond what the parser let through.
      auto plain = platform::gzipDecompress(req.body(), kMaxBody);
      if (plain) {
        r.body = std::move(*plain);
      } else {
        a = errorAnswer(400, "bad gzip body: " + plain.error().message);
        bodyOk = false;
      }
    } else {
      r.body = req.body();
    }
    if (bodyOk) {
      const Route* route = nullptr;
      for (const auto& e : routes) {
        if (e.method == r.method && path.starts_with(e.prefix)) {
          route = &e.route;
          break;
        }
      }
      try {
        // A handler's exception becomes a 500 for this request. If it left io.run(), it would
        // leave the thread function too and terminate the process.
        a = route != nullptr ? (*route)(r) : builtin(r);
      } catch (const std::exception& e) {
        a = errorAnswer(500, std::string("internal error: ") + e.what());
      }
      // The addition follows the conditional: "config stored (13 bytes)" becomes "config stored
      // (13 bytes), gzip body", while an empty note becomes just "gzip body".
      if (encoding == "gzip") a.note += a.note.empty() ? "gzip body" : ", gzip body";
    }
  }

  http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
  res.keep_alive(req.keep_alive());
  // A content type set by the route means bytes to send unchanged, as for the executable. Statuses
  // 204 and 304 carry no body in HTTP, so neither branch takes them.
  if (!a.body.empty() && a.status != 204 && a.status != 304 && !a.contentType.empty()) {
    res.set(http::field::content_type, a.contentType);
    res.body() = std::move(a.body);
  } else if (!a.body.empty() && a.status != 204 && a.status != 304) {
    res.set(http::field::content_type, kJsonType);
    // Answer in gzip when the client takes it, as a production server
    // would, so the agent's decoding is exercised too.
    const std::string accepted(req[http::field::accept_encoding]);
    if (accepted.find("gzip") != std::string::npos) {
      // If compression fails, the plain body goes out without the Content-Encoding header.
      if (auto packed = platform::gzipCompress(a.body)) {
        res.set(http::field::content_encoding, "gzip");
        a.body = std::move(*packed);
      }
    }
    res.body() = std::move(a.body);
  }
  // Derives Content-Length from the body, so it must come after the last change to it.
  res.prepare_payload();
  logLine(r.method + " " + path + " " + std::to_string(a.status) +
          (a.note.empty() ? "" : " " + a.note));
  return res;
}

// Handles what no registered route took. Each path checks its own methods, so a known path with a
// wrong method gets 405 and an unknown path falls through to 404.
RouteAnswer DevServer::Impl::builtin(const RouteRequest& r) {
  const std::string& path = r.path;
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";

  if (path == "/rmm/health") {
    if (!get) return errorAnswer(405, "method not allowed");
    const int status = healthStatus.load();
    if (status == 200) return jsonAnswer(200, Json{{"status", "ok"}}, "healthy");
    return errorAnswer(status, "health switched to " + std::to_string(status));
  }

  if (path == "/dev/health") {
    if (r.method != "PUT") return errorAnswer(405, "method not allowed");
    // With false as the last argument, bad JSON gives a discarded value instead of an exception,
    // and that fails the integer test below. The body 200 passes; "200" in quotes, 200.0 and 404
    // get a 400.
    const Json wanted = Json::parse(r.body, nullptr, false);
    if (!wanted.is_number_integer() || !validHealthStatus(wanted.get<int>()))
      return errorAnswer(400, "health is one of 200, 500, 401");
    healthStatus = wanted.get<int>();
    return jsonAnswer(200, Json{{"health", healthStatus.load()}},
                      "health now " + std::to_string(healthStatus.load()));
  }

  if (path == "/rmm/update") {
    if (!get) return errorAnswer(405, "method not allowed");
    Json answer{{"version", options.version}, {"url", options.updateUrl}};
    if (!servedSha256.empty()) answer["sha256"] = servedSha256;
    return jsonAnswer(200, answer, "version " + options.version);
  }

  // The name after the prefix is not looked at, so whatever platform an agent puts into the URL,
  // it gets the same file.
  if (path.starts_with("/dev/download/")) {
    if (!get) return errorAnswer(405, "method not allowed");
    if (!served) return errorAnswer(404, "no executable is served");
    RouteAnswer a{200, *served, bytesNote("executable", served->size())};
    a.contentType = "application/octet-stream";
    return a;
  }

  // Returns the rest of the path, which may be empty; nullopt only means that the prefix does not
  // match. uuidKey() judges the rest.
  auto idAfter = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!path.starts_with(prefix)) return std::nullopt;
    return std::string(path.substr(prefix.size()));
  };

  // The body, a JSON object, becomes the stored configuration of agent `key`
  // whether the agent sent it or the server changed it; `note` tells which.
  auto storeConfig = [&](const std::string& key, const std::string& note) -> RouteAnswer {
    Json config = Json::parse(r.body, nullptr, false);
    if (config.is_discarded() || !config.is_object())
      return errorAnswer(400, "config is not a JSON object");
    // Stored in compact form, with keys in the order received because Json is ordered: { "b": 1,
    // "a": 2 } becomes {"b":1,"a":2}, and the note says 13 bytes.
    std::string text = config.dump();
    const size_t size = text.size();
    {
      std::lock_guard lock(stateMutex);
      configs[key] = std::move(text);
    }
    return jsonAnswer(200, Json{{"status", "stored"}}, bytesNote(note, size));
  };

  if (auto idText = idAfter("/rmm/config/")) {
    auto key = uuidKey(*idText);
    if (!key) return errorAnswer(400, "bad agent UUID '" + *idText + "'");
    if (get) {
      // Held until the returned answer has its own copy of the text, as setConfig() may replace
      // the entry from another thread.
      std::lock_guard lock(stateMutex);
      auto it = configs.find(*key);
      if (it == configs.end()) return {204, "", "no config stored"};
      return {200, it->second, bytesNote("config sent", it->second.size())};
    }
    if (!post) return errorAnswer(405, "method not allowed");
    return storeConfig(*key, "config stored");
  }

  // A change made "on the server": the agent adopts it at its next
  // configuration run (a "config" event or the next start of its routines).
  if (auto idText = idAfter("/dev/config/")) {
    auto key = uuidKey(*idText);
    if (!key) return errorAnswer(400, "bad agent UUID '" + *idText + "'");
    if (r.method != "PUT") return errorAnswer(405, "method not allowed");
    return storeConfig(*key, "config replaced");
  }

  if (auto idText = idAfter("/rmm/report/")) {
    auto key = uuidKey(*idText);
    if (!key) return errorAnswer(400, "bad agent UUID '" + *idText + "'");
    if (!post) return errorAnswer(405, "method not allowed");
    Json report = Json::parse(r.body, nullptr, false);
    if (report.is_discarded() || !report.is_object())
      return errorAnswer(400, "report is not a JSON object");
    // Counts the body as received after unpacking, not the compact text that is stored.
    std::string note = bytesNote("report stored", r.body.size());
    if (auto host = report.find("hostname"); host != report.end() && host->is_string())
      note += " from " + host->get<std::string>();
    {
      std::lock_guard lock(stateMutex);
      reports[*key] = report.dump();
    }
    return jsonAnswer(200, Json{{"status", "received"}}, note);
  }

  if (auto idText = idAfter("/dev/reports/")) {
    if (!get) return errorAnswer(405, "method not allowed");
    auto key = uuidKey(*idText);
    if (!key) return errorAnswer(400, "bad agent UUID '" + *idText + "'");
    std::lock_guard lock(stateMutex);
    auto it = reports.find(*key);
    if (it == reports.end()) return errorAnswer(404, "no report from " + *key);
    return {200, it->second, bytesNote("report sent", it->second.size())};
  }

  return errorAnswer(404, "not found");
}

DevServer::DevServer(Options options) : impl_(std::make_unique<Impl>()) {
  // options.healthStatus is only the starting value; from here on the atomic is what requests see.
  impl_->healthStatus = options.healthStatus;
  impl_->options = std::move(options);
}

void DevServer::setHealthStatus(int status) { impl_->healthStatus = status; }

std::string DevServer::servedSha256() const { return impl_->servedSha256; }

DevServer::~DevServer() { stop(); }

// May be called again after stop(): stored configurations and reports remain, and an executable
// already loaded is not read again.
platform::Status DevServer::start() {
  if (impl_->started) return platform::Error("the server is already started");
  if (!impl_->options.serveExe.empty() && !impl_->served) {
    // Loaded before a port is opened, so an unreadable file fails without leaving a listener
    // behind.
    auto bytes = platform::readWholeFile(impl_->options.serveExe, {.regularOnly = true});
    if (!bytes) return platform::Error("cannot serve the executable: " + bytes.error().message);
    impl_->servedSha256 = sha256Hex(*bytes);
    impl_->served = std::make_shared<const std::string>(std::move(*bytes));
  }
  beast::error_code ec;
  // Takes numeric addresses only, so a name such as "localhost" is reported as a bad listen
  // address.
  const auto address = asio::ip::make_address(impl_->options.host, ec);
  if (ec) return platform::Error("bad listen address '" + impl_->options.host + "'");
  if (!address.is_loopback())
    return platform::Error("refusing to listen on " + impl_->options.host +
                           ": only loopback addresses are allowed");
  const tcp::endpoint at(address, impl_->options.port);
  // Captures ec by reference, so the message describes the step that has just failed.
  auto fail = [&](const char* what) {
    return platform::Error(std::string(what) + " " + impl_->options.host + ":" +
                           std::to_string(impl_->options.port) + ": " + ec.message());
  };
  if (impl_->acceptor.open(at.protocol(), ec); ec) return fail("cannot open");
  // Must precede bind(). It lets a restarted server take a port on which old connections are still
  // winding down.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (impl_->acceptor.bind(at, ec); ec) return fail("cannot bind");
  if (impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail("cannot listen on");
  // With options.port 0 the real number is known only now, and url() below needs it.
  impl_->port = impl_->acceptor.local_endpoint().port();
  if (impl_->served && impl_->options.updateUrl.empty())
    impl_->options.updateUrl = url() + "/dev/download/tarvelo-agent_GOOS_GOARCH";
  // Queued before the thread starts, because io.run() returns at once when it has no work.
  impl_->accept();
  impl_->started = true;
  // Clears the stopped state left by an earlier stop(); without it run() would return immediately
  // on a second start.
  impl_->io.restart();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  return {};
}

// Does nothing unless started. The acceptor is closed on the I/O thread, which is the one using
// it. Must not be called from a route or another handler, since the thread cannot join itself.
void DevServer::stop() {
  if (!impl_->started) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->started = false;
}

uint16_t DevServer::port() const { return impl_->port; }

std::string DevServer::url() const {
  const bool v6 = impl_->options.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + impl_->options.host + "]" : impl_->options.host;
  return "http://" + host + ":" + std::to_string(port());
}

void DevServer::addRoute(std::string method, std::string pathPrefix, Route route) {
  impl_->routes.push_back({std::move(method), std::move(pathPrefix), std::move(route)});
}

void DevServer::logLine(const std::string& line) { impl_->logLine(line); }

// Returns a copy. nullopt stands for both a malformed UUID and an agent with nothing stored.
std::optional<std::string> DevServer::config(const std::string& uuid) const {
  auto key = uuidKey(uuid);
  if (!key) return std::nullopt;
  std::lock_guard lock(impl_->stateMutex);
  auto it = impl_->configs.find(*key);
  if (it == impl_->configs.end()) return std::nullopt;
  return it->second;
}

// A malformed UUID is ignored without a sign to the caller. The text is kept as given and sent as
// it is by GET /rmm/config/, so the caller must pass valid JSON.
void DevServer::setConfig(const std::string& uuid, std::string json) {
  auto key = uuidKey(uuid);
  if (!key) return;
  std::lock_guard lock(impl_->stateMutex);
  impl_->configs[*key] = std::move(json);
}

std::optional<std::string> DevServer::lastReport(const std::string& uuid) const {
  auto key = uuidKey(uuid);
  if (!key) return std::nullopt;
  std::lock_guard lock(impl_->stateMutex);
  auto it = impl_->reports.find(*key);
  if (it == impl_->reports.end()) return std::nullopt;
  return it->second;
}

// The friend through which the two functions below reach Impl, so that the public header needs no
// Asio types.
struct UpgradeAccess {
  static DevServer::Impl& of(DevServer& server) { return *server.impl_; }
};

void setUpgradeHandler(DevServer& server, UpgradeHandler handler) {
  UpgradeAccess::of(server).upgrade = std::move(handler);
}

// Work posted here runs on the I/O thread, one item at a time with the request handlers; before
// start() it waits in the queue.
asio::any_io_executor executorOf(DevServer& server) {
  return UpgradeAccess::of(server).io.get_executor();
}

}  // namespace devserver
