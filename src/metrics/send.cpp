#include "metrics/send.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "metrics/line_protocol.h"
#include "metrics/write_url.h"
#include "platform/net/gzip_body.h"
#include "platform/net/http_client.h"

namespace metrics {
namespace {

using platform::Error;

// Lines are handed to the compressor in pieces of about this size: large
// enough for zlib to work well, small enough to stay in cache.
constexpr std::size_t kPieceBytes = 16 * 1024;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The member "error" of a JSON object; empty when the body is no object or
// the member is absent or not a string.
std::string errorMember(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return {};
  const auto it = doc.find("error");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// What a non-204 answer means, in this order: a body that is not JSON is
// an error in itself; a missing database is an error (the agent never
// creates one); a refusal a retry cannot mend drops the points; a server
// that queued the points for another node took them; anything else is an
// error.
SendOutcome judgeAnswer(const platform::HttpResponse& res) {
  const std::string status = res.statusLine.empty() ? std::to_string(res.status) : res.statusLine;
  if (!res.body.empty() && !nlohmann::json::accept(res.body))
    return {Error(status +
                  ": An error response was received while attempting to write metrics. Error: " +
                  res.body),
            std::nullopt};
  const std::string e = errorMember(res.body);
  const std::string described = e.empty() ? status : status + ": " + e;
  if (contains(e, "database not found")) return {Error(described), std::nullopt};
  if (status.starts_with('4')) return {{}, described};
  if (contains(e, "retention policy not found") || contains(e, "points beyond retention policy") ||
      contains(e, "partial write") || contains(e, "unable to parse"))
    return {{}, described};
  if (contains(e, "hinted handoff queue not empty")) return {};
  return {Error(described), std::nullopt};
}

}  // namespace

SendOutcome Send(const std::string& url, const std::vector<MetricPoint>& points,
                 const SendSettings& settings) {
  return Send(url, points, {}, settings);
}

SendOutcome Send(const std::string& url, const std::vector<MetricPoint>& points,
                 const std::vector<std::string>& lines, const SendSettings& settings) {
  auto target = writeTarget(url, kDatabase);
  if (!target) return {target.error(), std::nullopt};
  if (!target->usable.ok()) {
    return {Error("failed doing req: " + target->usable.error().message), std::nullopt};
  }

  platform::HttpRequest req;
  req.method = "POST";
  req.url = target->url;
  req.unixSocket = target->unixSocket;
  if (target->user && (!target->user->empty() || !target->password.empty()))
    req.basicAuth = platform::BasicAuth{*target->user, target->password};
  req.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Content-Encoding", "gzip"},
                 {"User-Agent", kWriterUserAgent}};
  req.timeLimit = settings.timeLimit;
  req.maxBodyBytes = settings.maxAnswerBytes;
  req.caFile = settings.caFile;
  req.connection = settings.connection;
  // Where the body has got to: the next point, then the next piece of text
  // and how far into it.
  std::size_t next = 0, piece = 0, at = 0;
  req.remakeBody = [&points, &lines, &next, &piece, &at] {
    next = piece = at = 0;
    return platform::gzipBody([&points, &lines, &next, &piece, &at](std::string& out) {
      // Once, up front, rather than growing by doubling through the piece.
      out.reserve(kPieceBytes + kPieceBytes / 4);
      while (next < points.size() && out.size() < kPieceBytes) appendLine(out, points[next++]);
      while (piece < lines.size() && out.size() < kPieceBytes) {
        const std::string& text = lines[piece];
        const std::size_t n = std::min(text.size() - at, kPieceBytes - out.size());
        out.append(text, at, n);
        at += n;
        if (at == text.size()) {
          ++piece;
          at = 0;
        }
      }
      return next < points.size() || piece < lines.size();
    });
  };
  req.bodySource = req.remakeBody();

  const auto res = platform::httpRequest(req);
  if (!res) return {Error("failed doing req: " + res.error().message), std::nullopt};
  if (res->status == 204) return {};
  // The answer must be read whole to be judged; one cut short by the time
  // limit or a closed connection is a failed exchange.
  if (!res->bodyError.ok())
    return {Error("failed doing req: " + res->bodyError.error().message), std::nullopt};
  return judgeAnswer(*res);
}

}  // namespace metrics
