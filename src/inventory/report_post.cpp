#include <nlohmann/json.hpp>

#include "inventory/report.h"
#include "platform/fs/regular_file_write.h"
#include "webreq/call_outcome.h"

namespace inventory {

PostOutcome Post(const Report& r, const std::string& apiUrl, const std::string& token,
                 const platform::Uuid& id) {
  // Through the text form, whose bytes are already valid UTF-8.
  const auto body = nlohmann::ordered_json::parse(toJson(r));
  const auto outcome = webreq::apiPost(apiUrl, "/rmm/report/" + id.text(), token, body);
  PostOutcome out;
  if (outcome.unauthorized()) {
    out.unauthorized = true;
  } else if (outcome.failed()) {
    out.err = outcome.error;
  }
  return out;
}

platform::Status WriteDebugJSON(const Report& r, const std::string& path) {
  return platform::writeRegularFile(path, toJson(r));
}

}  // namespace inventory
