#pragma once
// The exchange of the configuration with the management server, under the
// agent's UUID: fetch the server's copy, upload ours when it has none.

#include "config/config.h"
#include "platform/result.h"

namespace config {

struct RemoteRead {
  bool notExist = false;      // 204: the server holds no configuration for us
  bool unauthorized = false;  // 401: the token was refused
  std::optional<platform::Error> err;
};

struct RemoteWrite {
  bool unauthorized = false;
  std::optional<platform::Error> err;
};

// GET <api>/rmm/config/<uuid> with the record's own URL, UUID and token, read
// over the record (absent and null keys keep its values) and completed with
// check(). On a read error the record is left as it was.
RemoteRead ReadRemote(Config& c);

// Completes the record with check(), then POSTs it as JSON to the same path.
// The answer's body is not used.
RemoteWrite WriteRemote(Config& c);

}  // namespace config
