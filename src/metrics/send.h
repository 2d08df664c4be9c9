#pragma once
// One write of metric points to an InfluxDB 1.x server: a POST of the line
// protocol, gzip-compressed while it is produced, to the database
// "korvalinx". Each call builds and drops its own connection, so it may be
// called from any thread, unless the caller keeps one in SendSettings.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metric_point.h"
#include "platform/net/http_client.h"
#include "platform/result.h"

namespace metrics {

inline constexpr const char* kDatabase = "korvalinx";
inline constexpr const char* kWriterUserAgent = "tarvelo-agent-metrics";
inline constexpr std::chrono::milliseconds kSendTimeLimit{5000};
// An InfluxDB error answer is a short JSON object; anything beyond this is
// not one, and reading it all would only cost memory.
inline constexpr std::size_t kMaxAnswerBytes = 1u << 20;

struct SendSettings {
  // Over the whole exchange, connecting to the last byte of the answer.
  std::chrono::milliseconds timeLimit = kSendTimeLimit;
  std::size_t maxAnswerBytes = kMaxAnswerBytes;
  // A CA bundle to trust instead of the system's store. Tests only.
  std::string caFile;
  // Where the connection is kept from one write to the next, when the
  // server lets it live; a write that finds it closed makes a new one and
  // sends the points again. Used by one write at a time.
  platform::HttpConnection* connection = nullptr;
};

struct [[nodiscard]] SendOutcome {
  // Why the write failed; ok when the server took the points, and also when
  // it turned them away for good (see dropped).
  platform::Status err;
  // Set when the server refused the batch in a way a retry cannot mend (a
  // 4xx answer, a partial write, points outside the retention policy, lines
  // it could not parse): the points are lost, which is no error of the run.
  // The status line and the server's error text, "400 Bad Request: ...".
  std::optional<std::string> dropped;
};

// Writes all points in one request to `url` (http, https or unix).
// Errors: the URL's parse error, "unsupported scheme \"x\"", "failed doing
// req: " and the transport's text, or the answer's status line and the
// server's error text (see send.cpp for each answer).
SendOutcome Send(const std::string& url, const std::vector<MetricPoint>& points,
                 const SendSettings& settings = {});
// The same with more points already in line text (complete lines, each with
// its newline), sent after those of `points`, piece by piece in order.
SendOutcome Send(const std::string& url, const std::vector<MetricPoint>& points,
                 const std::vector<std::string>& lines, const SendSettings& settings = {});

}  // namespace metrics
