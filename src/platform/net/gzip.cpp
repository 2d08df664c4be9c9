#include "platform/net/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace platform {
namespace {

// windowBits 15 plus 16 selects the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kChunk = 64 * 1024;

Error zlibError(const char* what, int code, const z_stream& zs) {
  std::string text = "gzip: ";
  text += what;
  text += ": ";
  text += zs.msg != nullptr ? zs.msg : zError(code);
  return Error(text);
}

// zlib counts in uInt; feed larger inputs in slices.
uInt sliceOf(std::size_t remaining) {
  return static_cast<uInt>(std::min<std::size_t>(remaining, UINT_MAX));
}

}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  int rc =
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("compress", rc, zs);

  std::string out;
  std::size_t consumed = 0;
  char buf[kChunk];
  do {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    zs.avail_in = sliceOf(data.size() - consumed);
    const uInt given = zs.avail_in;
    const bool last = consumed + given == data.size();
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        Error e = zlibError("compress", rc, zs);
        deflateEnd(&zs);
        return e;
      }
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    consumed += given - zs.avail_in;
    if (last) break;
  } while (true);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: compress: stream not finished");
  return out;
}

Result<std::string> gzipDecompress(std::string_view data, std::size_t maxSize) {
  if (data.empty()) return Error("gzip: unexpected end of stream");

  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return zlibError("decompress", rc, zs);

  std::string out;
  std::size_t consumed = 0;
  char buf[kChunk];
  bool inStream = true;
  while (true) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    zs.avail_in = sliceOf(data.size() - consumed);
    const uInt given = zs.avail_in;
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    consumed += given - zs.avail_in;
    const std::size_t produced = sizeof buf - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
      Error e = rc == Z_BUF_ERROR ? Error("gzip: unexpected end of stream")
                                  : zlibError("decompress", rc, zs);
      inflateEnd(&zs);
      return e;
    }
    if (out.size() + produced > maxSize) {
      inflateEnd(&zs);
      return Error("gzip: decompressed data exceeds " + std::to_string(maxSize) + " bytes");
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      inStream = false;
      if (consumed == data.size()) break;
      // Another member follows, as in `cat a.gz b.gz`.
      inflateReset(&zs);
      inStream = true;
    } else if (consumed == data.size() && produced == 0) {
      break;  // input used up in the middle of a member
    }
  }
  inflateEnd(&zs);
  if (inStream) return Error("gzip: unexpected end of stream");
  return out;
}

struct GzipStreamDecoder::State {
  z_stream zs{};
  bool ready = false;
  bool inMember = false;  // a member has begun and not ended
  bool sawMember = false;
  Status failed;
};

GzipStreamDecoder::GzipStreamDecoder() : state_(std::make_unique<State>()) {
  state_->ready = inflateInit2(&state_->zs, kGzipWindowBits) == Z_OK;
  if (!state_->ready) state_->failed = Error("gzip: cannot start decoding");
}

GzipStreamDecoder::~GzipStreamDecoder() {
  if (state_->ready) inflateEnd(&state_->zs);
}

namespace {

// One inflate call over `in` (empty: only what zlib still holds), its
// output handed to the sink. Sets `produced` and the member's end.
Status inflateOnce(GzipStreamDecoder::State& s, std::string_view& in,
                   const GzipStreamDecoder::Sink& sink, std::size_t& produced, int& rc);

}  // namespace

Status GzipStreamDecoder::feed(std::string_view data, const Sink& sink) {
  State& s = *state_;
  if (!s.failed.ok()) return s.failed;
  std::size_t produced = 0;
  int rc = Z_OK;
  while (!data.empty()) {
    if (!s.inMember) {
      // Another member follows, as in `cat a.gz b.gz`.
      if (s.sawMember) inflateReset(&s.zs);
      s.inMember = true;
    }
    if (auto st = inflateOnce(s, data, sink, produced, rc); !st.ok()) return st;
    if (rc == Z_BUF_ERROR && produced == 0) break;  // needs more input than there is
  }
  // Output still held inside zlib (its window) comes out on later calls,
  // or here when no input is left to push it.
  while (s.inMember) {
    std::string_view none;
    if (auto st = inflateOnce(s, none, sink, produced, rc); !st.ok()) return st;
    if (produced == 0 || rc != Z_OK) break;
  }
  return {};
}

namespace {

Status inflateOnce(GzipStreamDecoder::State& s, std::string_view& in,
                   const GzipStreamDecoder::Sink& sink, std::size_t& produced, int& rc) {
  char buf[kChunk];
  s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.zs.avail_in = sliceOf(in.size());
  const uInt given = s.zs.avail_in;
  s.zs.next_out = reinterpret_cast<Bytef*>(buf);
  s.zs.avail_out = sizeof buf;
  rc = inflate(&s.zs, Z_NO_FLUSH);
  in.remove_prefix(given - s.zs.avail_in);
  produced = sizeof buf - s.zs.avail_out;
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    s.failed = zlibError("decompress", rc, s.zs);
    return s.failed;
  }
  if (produced > 0 && !sink(std::string_view(buf, produced))) {
    s.failed = Error("gzip: decoding stopped by the receiver");
    return s.failed;
  }
  if (rc == Z_STREAM_END) {
    s.inMember = false;
    s.sawMember = true;
  }
  return {};
}

}  // namespace

Status GzipStreamDecoder::finish() const {
  if (!state_->failed.ok()) return state_->failed;
  if (state_->inMember || !state_->sawMember) return Error("gzip: unexpected end of stream");
  return {};
}

}  // namespace platform
