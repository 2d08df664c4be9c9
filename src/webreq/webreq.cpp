#include "webreq/webreq.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/net/gzip.h"
#include "platform/net/http_client.h"
#include "webreq/call_outcome.h"

namespace webreq {

std::atomic<bool> GzipSupport{false};

namespace {

// The caller's headers under their canonical names. HeadersKey is ordered,
// so when two spellings meet the same name the later one in that order wins,
// as a later set would.
std::map<std::string, std::string> canonicalHeaders(const HeadersKey& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out[canonicalHeaderName(name)] = value;
  return out;
}

std::vector<std::pair<std::string, std::string>> asFields(
    const std::map<std::string, std::string>& headers) {
  return {headers.begin(), headers.end()};
}

bool isSkippedStatus(int status) { return status > 305 || status == 204; }

// Decodes the body when the answer says it is gzip, exactly so.
Response finishBody(platform::HttpResponse& answer) {
  Response out;
  out.statusCode = answer.status;
  if (!answer.bodyError.ok()) {
    out.err = answer.bodyError;
    return out;
  }
  if (answer.headers.get("Content-Encoding") == std::optional<std::string>("gzip")) {
    auto plain = platform::gzipDecompress(answer.body);
    if (!plain) {
      out.err = plain.error();
      return out;
    }
    out.result = std::move(*plain);
    return out;
  }
  out.result = std::move(answer.body);
  return out;
}

Response noAnswer(const platform::Error& e) {
  Response out;
  out.err = e;
  return out;
}

}  // namespace

std::string canonicalHeaderName(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

Response GET(const std::string& url, const HeadersKey& headers,
             std::chrono::milliseconds timeLimit) {
  auto fields = canonicalHeaders(headers);
  fields["Content-Type"] = kGetContentType;
  const bool gzip = GzipSupport.load();
  if (gzip) fields["Accept-Encoding"] = "gzip";

  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = asFields(fields);
  req.credentialHeaders = {kTokenHeader};
  req.timeLimit = timeLimit;
  // Asking for gzip ourselves means decoding it ourselves; otherwise the
  // client asks and decodes, and the body arrives plain either way.
  req.decoding = fields.count("Accept-Encoding") != 0 ? platform::HttpDecoding::Raw
                                                      : platform::HttpDecoding::Transparent;
  req.wantBody = [](int status, const platform::HttpHeaders& h) {
    if (isSkippedStatus(status)) return false;
    const auto type = h.get("Content-Type");
    return type && type->find("application/json") != std::string::npos;
  };

  auto answer = platform::httpRequest(req);
  if (!answer) return noAnswer(answer.error());

  Response out;
  out.statusCode = answer->status;
  if (isSkippedStatus(answer->status)) return out;
  if (answer->bodySkipped) {
    out.err = platform::Error(kBadContentType);
    return out;
  }
  return finishBody(*answer);
}

Response POST(const std::string& url, const HeadersKey& headers,
              const nlohmann::ordered_json& postObj, std::chrono::milliseconds timeLimit) {
  std::string body;
  try {
    // Bytes that are not UTF-8 (a disk model from firmware, say) become
    // U+FFFD instead of failing the whole report.
    body = postObj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return noAnswer(platform::Error(e.what()));
  }

  const bool gzip = GzipSupport.load();
  if (gzip) {
    auto packed = platform::gzipCompress(body);
    if (!packed) return noAnswer(packed.error());
    body = std::move(*packed);
  }

  auto fields = canonicalHeaders(headers);
  fields["Content-Type"] = kPostContentType;
  if (gzip) fields["Content-Encoding"] = "gzip";

  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = asFields(fields);
  req.credentialHeaders = {kTokenHeader};
  req.body = std::move(body);
  req.timeLimit = timeLimit;
  req.decoding = fields.count("Accept-Encoding") != 0 ? platform::HttpDecoding::Raw
                                                      : platform::HttpDecoding::Transparent;
  req.wantBody = [](int status, const platform::HttpHeaders&) { return !isSkippedStatus(status); };

  auto answer = platform::httpRequest(req);
  if (!answer) return noAnswer(answer.error());
  if (isSkippedStatus(answer->status)) {
    Response out;
    out.statusCode = answer->status;
    return out;
  }
  return finishBody(*answer);
}

}  // namespace webreq
