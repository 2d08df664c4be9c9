#pragma once
// gzip streams (RFC 1952) for request and answer bodies. Safe to call from any
// thread; no state is kept between calls.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The most a decompression will produce unless the caller says otherwise:
// far beyond any API answer, small enough that a gzip bomb cannot exhaust
// the host's memory.
inline constexpr std::size_t kGzipMaxDecompressed = 64u << 20;

// One gzip stream at zlib's default compression level.
Result<std::string> gzipCompress(std::string_view data);

// Decompresses one gzip stream, or several concatenated ones as gzip(1)
// produces for appended files. A bad header, corrupt data, a truncated stream
// (an empty input included) or an output above `maxSize` bytes is an Error.
Result<std::string> gzipDecompress(std::string_view data,
                                   std::size_t maxSize = kGzipMaxDecompressed);

// One gzip stream (or several back to back) decoded as it arrives, for an
// answer body read a piece at a time. Not copyable; one per body.
class GzipStreamDecoder {
 public:
  // Receives decoded bytes; false stops the decoding (feed returns an Error).
  using Sink = std::function<bool(std::string_view)>;

  GzipStreamDecoder();
  ~GzipStreamDecoder();
  GzipStreamDecoder(const GzipStreamDecoder&) = delete;
  GzipStreamDecoder& operator=(const GzipStreamDecoder&) = delete;

  // Decodes `data` into `sink`. Corrupt data is an Error, and so is a sink
  // that refuses (its own reason is then the caller's to give).
  Status feed(std::string_view data, const Sink& sink);
  // After the last byte: whether the stream ended where it should.
  Status finish() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
