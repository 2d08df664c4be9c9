#pragma once
// A request body compressed while it is produced: the text is made a piece
// at a time and each piece is compressed as the HTTP client asks for more,
// so neither the whole text nor the whole compressed body is ever held.

#include <functional>
#include <string>

#include "platform/net/http_client.h"

namespace platform {

// Appends the next piece of the text to `out` (handed over empty) and says
// whether more follows; false ends the text, with or without a last piece.
using TextProducer = std::function<bool(std::string& out)>;

// One gzip stream at zlib's default level of what `produce` makes, as a
// body source for HttpRequest. The source owns its compressor; copies share
// it, and it is released with the last copy.
BodySource gzipBody(TextProducer produce);

}  // namespace platform
