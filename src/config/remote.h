#pragma once
// The exchange of the configuration with the management server, under the
// agent's UUID: fetch the server's copy, upload ours when it has none.

#include "config/config.h"
#include "platform/result.h"

namespace config {

// What a read found. Its errors: the call's (one marked unauthorized when
// the token was refused, 401) or the answer's that cannot be read.
struct RemoteRead {
  bool notExist = false;  // 204: the server holds no configuration for us
};

// GET <api>/rmm/config/<uuid> with the record's own URL, UUID and token, read
// over the record (absent and null keys keep its values) and completed with
// check(). On a read error the record is left as it was.
platform::Result<RemoteRead> ReadRemote(Config& c);

// Completes the record with check(), then POSTs it as JSON to the same path.
// The answer's body is not used; a refused token is an error marked
// unauthorized.
platform::Status WriteRemote(Config& c);

}  // namespace config
