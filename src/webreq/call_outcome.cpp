#include "webreq/call_outcome.h"

#include "platform/net/url.h"

namespace webreq {

CallOutcome judge(const Response& response, const std::string& url) {
  if (!response.err.ok()) return response.err.error();
  if (response.statusCode == 401) {
    platform::Error refused("unauthorized");
    refused.unauthorized = true;
    return refused;
  }
  if (response.statusCode > 205) {
    return platform::Error("error bad status code '" + std::to_string(response.statusCode) +
                           "' returned by '" + platform::redactedUrl(url) + "'");
  }
  return ApiAnswer{response.statusCode, response.result};
}

std::string apiUrl(std::string_view apiBase, std::string_view path) {
  std::string url(apiBase);
  url += path;
  return url;
}

HeadersKey tokenHeaders(const std::string& token) { return {{kTokenHeader, token}}; }

CallOutcome apiGet(std::string_view apiBase, std::string_view path, const std::string& token,
                   std::chrono::milliseconds timeLimit) {
  const std::string url = apiUrl(apiBase, path);
  GzipSupport.store(true);
  return judge(GET(url, tokenHeaders(token), timeLimit), url);
}

CallOutcome apiPost(std::string_view apiBase, std::string_view path, const std::string& token,
                    const nlohmann::ordered_json& body, std::chrono::milliseconds timeLimit) {
  const std::string url = apiUrl(apiBase, path);
  GzipSupport.store(true);
  return judge(POST(url, tokenHeaders(token), body, timeLimit), url);
}

}  // namespace webreq
