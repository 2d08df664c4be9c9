#include <nlohmann/json.hpp>

#include "inventory/report.h"
#include "platform/fs/regular_file_write.h"
#include "webreq/call_outcome.h"

namespace inventory {

platform::Status Post(const Report& r, const std::string& apiUrl, const std::string& token,
                      const platform::Uuid& id) {
  // Through the text form, whose bytes are already valid UTF-8.
  const auto body = nlohmann::ordered_json::parse(toJson(r));
  return webreq::apiPost(apiUrl, "/rmm/report/" + id.text(), token, body).status();
}

platform::Status WriteDebugJSON(const Report& r, const std::string& path) {
  return platform::writeRegularFile(path, toJson(r));
}

}  // namespace inventory
