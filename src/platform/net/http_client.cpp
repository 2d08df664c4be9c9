#include "platform/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/net/header_check.h"
#include "platform/net/proxy_env.h"
#include "platform/strings.h"

namespace platform {
namespace {

// A header line still has its line end; only spaces and tabs lead a field.
std::string_view trimField(std::string_view s) {
  return trimEnd(trimStart(s, kSpacesAndTabs), kBlanks);
}

// The URL as it may appear in an error text: a password in it is hidden.
std::string redactedUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto hostStart = scheme + 3;
  const auto at = url.find('@', hostStart);
  const auto slash = url.find_first_of("/?#", hostStart);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  const auto colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What libcurl's callbacks collect during one hop of an exchange.
struct Exchange {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  bool followRedirects = true;
  HttpHeaders headers;
  bool headersDone = false;
  bool redirecting = false;
  bool skipped = false;
  bool tooLarge = false;
  bool sinkRefused = false;
  std::string body;
  std::string statusLine;
  // Why the body source stopped the exchange, when it did.
  std::optional<Error> sourceError;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue, for instance).
    ex->headers.clear();
    const auto blank = line.find(' ');
    ex->statusLine = blank == std::string_view::npos
                         ? std::string()
                         : std::string(trimEnd(trimStart(line.substr(blank + 1), " "), "\r\n"));
    return n;
  }
  if (trimField(line).empty()) {
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // interim answer; the real one follows
    ex->headersDone = true;
    if (ex->followRedirects && isRedirect(status) && ex->headers.has("Location")) {
      // The body of a redirect is never wanted; the next hop follows.
      ex->redirecting = true;
      ex->skipped = true;
      return 0;
    }
    if (ex->request->wantBody && !ex->request->wantBody(static_cast<int>(status), ex->headers)) {
      ex->skipped = true;
      return 0;  // ends the transfer before any body byte is read
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->headers.add(std::string(trimField(line.substr(0, colon))),
                    std::string(trimField(line.substr(colon + 1))));
  }
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->request->onBody) {
    if (!ex->request->onBody(std::string_view(data, n))) {
      ex->sinkRefused = true;
      return 0;
    }
    return n;
  }
  if (ex->body.size() + n > ex->request->maxBodyBytes) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

size_t onReadBody(char* buf, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  auto produced = ex->request->bodySource(buf, size * count);
  if (!produced) {
    ex->sourceError = produced.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*produced, size * count);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Where a URL leads: scheme, host and port, the port filled in when the URL
// leaves it to the scheme, the scheme and host in lower case.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<Origin> originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // Read as libcurl reads a request's URL, which takes "host/path" for http.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
      return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lowered(std::move(*scheme)), lowered(std::move(*host)), std::move(*port)};
}

// What a caller may send to prove who it is. None of it goes to a host the
// caller did not name: a server redirecting elsewhere must not hand the
// agent's token to whoever it points at.
constexpr std::string_view kCredentialHeaders[] = {"X-Tarvelo-Token", "Authorization", "Cookie",
                                                   "Proxy-Authorization"};

bool isCredential(std::string_view name) {
  return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                     [&](std::string_view c) { return equalsIgnoreCase(c, name); });
}

// A Location may be relative to the URL that answered with it.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return Error("bad redirect base");
  if (const auto rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      rc != CURLUE_OK)
    return Error(std::string("bad redirect location: ") + curl_url_strerror(rc));
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr)
    return Error("bad redirect location");
  std::string out = text;
  curl_free(text);
  return out;
}

struct Hop {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<BasicAuth> basicAuth;
};

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  const auto first = originOf(a);
  const auto second = originOf(b);
  return first && second && *first == *second;
}

Result<HttpResponse> httpRequest(const HttpRequest& request) {
  initCurlOnce();
  for (const auto& [name, value] : request.headers) {
    if (auto bad = checkHeader(name, value); !bad.ok()) return bad.error();
  }

  using Clock = std::chrono::steady_clock;
  const bool limited = request.timeLimit.count() > 0;
  const auto deadline = Clock::now() + request.timeLimit;

  const std::optional<Origin> firstOrigin = originOf(request.url);
  Hop hop{request.method, request.url, request.headers, request.body, request.basicAuth};
  const bool streamed = static_cast<bool>(request.bodySource);
  for (int redirects = 0;; ++redirects) {
    const std::optional<Origin> hopOrigin = originOf(hop.url);
    const std::string where = hop.method + " \"" + redactedUrl(hop.url) + "\": ";
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Error(where + "cannot create an HTTP client");
    CURL* c = curl.get();

    char errorText[CURL_ERROR_SIZE] = {};
    Exchange ex;
    ex.curl = c;
    ex.request = &request;
    ex.followRedirects = request.maxRedirects >= 0 && !streamed;

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed here rather than by libcurl so that only the
    // usual five redirect statuses are followed and the hook that declines a
    // body sees the final answer alone.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The proxy is always set, "" for none, so that libcurl never picks one
    // from the environment by its own rules (it would honour ALL_PROXY and
    // ignore HTTP_PROXY). Chosen per hop: a redirect may change the scheme.
    const ProxyChoice proxy =
        request.unixSocket.empty() ? proxyFor(hopOrigin ? hopOrigin->scheme : "") : ProxyChoice{};
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    if (!request.unixSocket.empty())
      curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, request.unixSocket.c_str());
    if (hop.basicAuth) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_USERNAME, hop.basicAuth->user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, hop.basicAuth->password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    if (request.decoding == HttpDecoding::Transparent)
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!request.caFile.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error(where + "time limit reached while following redirects");
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (streamed) {
      // No size given: libcurl sends the body in chunks as the source fills
      // them, which only HTTP/1.1 knows how to frame.
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      curl_easy_setopt(c, CURLOPT_READFUNCTION, onReadBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &ex);
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && !hop.body) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      if (hop.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      } else if (hop.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      }
    }

    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : hop.headers) {
      // "Name;" is libcurl's way to send a header with an empty value;
      // "Name:" would remove the header instead.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
      if (equalsIgnoreCase(name, "Content-Type")) hasContentType = true;
    }
    // No 100-continue round trip before a body, and no form content type
    // that the caller did not ask for.
    list = curl_slist_append(list, "Expect:");
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    if (streamed) list = curl_slist_append(list, "Transfer-Encoding: chunked");
    std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    const CURLcode rc = curl_easy_perform(c);
    const std::string curlText = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);

    if (!ex.headersDone) {
      if (ex.sourceError) return Error(where + "request body: " + ex.sourceError->message);
      if (rc == CURLE_OK) return Error(where + "no answer received");
      return Error(where + curlText);
    }

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    if (ex.redirecting) {
      if (redirects >= request.maxRedirects)
        return Error(where + "stopped after " + std::to_string(request.maxRedirects) +
                     " redirects");
      auto next = resolveLocation(hop.url, *ex.headers.get("Location"));
      if (!next) return Error(where + next.error().message);
      std::string nextUrl = std::move(*next);
      const std::optional<Origin> nextOrigin = originOf(nextUrl);
      // What went encrypted must not be sent again in the clear, whoever
      // asks for it.
      if (hopOrigin && hopOrigin->scheme == "https" &&
          (!nextOrigin || nextOrigin->scheme != "https"))
        return Error(where + "refusing redirect from https to " +
                     (nextOrigin ? nextOrigin->scheme : std::string("another scheme")) + ": " +
                     redactedUrl(nextUrl));
      // Leaving the caller's origin loses its credentials for good: a later
      // hop back to the origin came through a host that was not trusted.
      if (!firstOrigin || !nextOrigin || *firstOrigin != *nextOrigin) {
        std::erase_if(hop.headers, [](const auto& h) { return isCredential(h.first); });
        hop.basicAuth.reset();
      }
      if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" &&
          hop.method != "HEAD") {
        // As browsers do: the redirected request becomes a GET without the
        // body, and without the headers that described it.
        hop.method = "GET";
        hop.body.reset();
        std::erase_if(hop.headers, [](const auto& h) {
          return equalsIgnoreCase(h.first, "Content-Type") || equalsIgnoreCase(h.first, "Content-Encoding") ||
                 equalsIgnoreCase(h.first, "Content-Length");
        });
      }
      hop.url = std::move(nextUrl);
      continue;
    }

    HttpResponse out;
    out.status = static_cast<int>(status);
    out.statusLine = std::move(ex.statusLine);
    out.headers = std::move(ex.headers);
    out.body = std::move(ex.body);
    out.bodySkipped = ex.skipped;
    if (request.decoding == HttpDecoding::Transparent) {
      const auto encoding = out.headers.get("Content-Encoding");
      if (encoding && !encoding->empty() && !equalsIgnoreCase(*encoding, "identity")) {
        out.headers.remove("Content-Encoding");
        out.headers.remove("Content-Length");
      }
    }
    if (rc != CURLE_OK && !ex.skipped) {
      if (ex.tooLarge)
        out.bodyError = Error(where + "answer body larger than " +
                              std::to_string(request.maxBodyBytes) + " bytes");
      else if (ex.sourceError)
        out.bodyError = Error(where + "request body: " + ex.sourceError->message);
      else if (ex.sinkRefused)
        out.bodyError = Error(where + "body refused by the receiver");
      else
        out.bodyError = Error(where + curlText);
    }
    return out;
  }
}

}  // namespace platform
