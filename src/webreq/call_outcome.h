#pragma once
// The one way every caller of GET and POST judges an answer, so that the
// configuration, report and update calls agree on what counts as failure,
// refusal and success.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "webreq/webreq.h"

namespace webreq {

// The header that carries the agent's token, name written exactly so.
inline constexpr const char* kTokenHeader = "X-Tarvelo-Token";

// What a judged call brought back. The call's error, when it failed, is the
// outcome's error; a refused token is an error marked `unauthorized`.
struct ApiAnswer {
  int statusCode = 0;
  std::optional<std::string> body;  // the answer's body, when there was one
};
using CallOutcome = platform::Result<ApiAnswer>;

// In this order: an error is a failure with that error; 401 is a refused
// token (an error marked unauthorized, message "unauthorized"); a status
// above 205 is a failure with "error bad status code '%d' returned by '%v'"
// (status, full URL); anything else is success. 204 succeeds without a body;
// what it means is the caller's business.
CallOutcome judge(const Response& response, const std::string& url);

// The API base URL (kept without a trailing "/") followed by the path.
std::string apiUrl(std::string_view apiBase, std::string_view path);

// The headers of an API call: the token header alone.
HeadersKey tokenHeaders(const std::string& token);

// The whole convention in one call: URL, token header, GzipSupport switched
// on, the request, the judgement.
CallOutcome apiGet(std::string_view apiBase, std::string_view path, const std::string& token,
                   std::chrono::milliseconds timeLimit = kTimeLimit);
CallOutcome apiPost(std::string_view apiBase, std::string_view path, const std::string& token,
                    const nlohmann::ordered_json& body,
                    std::chrono::milliseconds timeLimit = kTimeLimit);

}  // namespace webreq
