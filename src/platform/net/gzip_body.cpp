#include "platform/net/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace platform {
namespace {

class GzipBody {
 public:
  explicit GzipBody(TextProducer produce) : produce_(std::move(produce)) {
    // A 4 KiB window (12, plus 16 for the gzip wrapper) and a small hash
    // (memory level 6): about 50 kB of state instead of zlib's default
    // 256 kB, made and freed at every write. Line protocol repeats itself
    // within a few lines, so the output is as small within a few percent.
    ready_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 12 + 16, 6,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipBody() {
    if (ready_) deflateEnd(&zs_);
  }
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  Result<std::size_t> fill(char* buf, std::size_t cap) {
    if (!ready_) return Error("gzip: compress: cannot start the compressor");
    if (finished_ || cap == 0) return std::size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(cap, UINT_MAX));
    const uInt room = zs_.avail_out;
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0 && !textDone_) {
        text_.clear();
        textDone_ = !produce_(text_);
        zs_.next_in = reinterpret_cast<Bytef*>(text_.data());
        zs_.avail_in = static_cast<uInt>(text_.size());
        continue;
      }
      // Once the text is complete every call finishes the stream; zlib
      // wants Z_FINISH repeated until it reports the end.
      const int rc = deflate(&zs_, textDone_ ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return Error(std::string("gzip: compress: ") + (zs_.msg != nullptr ? zs_.msg : zError(rc)));
    }
    return static_cast<std::size_t>(room - zs_.avail_out);
  }

 private:
  TextProducer produce_;
  z_stream zs_{};
  bool ready_ = false;
  bool textDone_ = false;
  bool finished_ = false;
  std::string text_;
};

}  // namespace

BodySource gzipBody(TextProducer produce) {
  auto body = std::make_shared<GzipBody>(std::move(produce));
  return [body](char* buf, std::size_t cap) { return body->fill(buf, cap); };
}

}  // namespace platform
