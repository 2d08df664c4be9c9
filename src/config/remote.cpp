#include "config/remote.h"

#include <nlohmann/json.hpp>

#include "config/json_form.h"
#include "webreq/call_outcome.h"

namespace config {
namespace {

std::string configPath(const Config& c) { return "/rmm/config/" + c.UUID.text(); }

}  // namespace

platform::Result<RemoteRead> ReadRemote(Config& c) {
  const auto call = webreq::apiGet(c.URL.API, configPath(c), c.Token);
  if (!call.ok()) return call.error();
  if (call->statusCode == 204) return RemoteRead{.notExist = true};
  auto read = fromJson(c, call->body.value_or(""));
  if (!read) return read.error();
  c = std::move(*read);
  c.check();
  return RemoteRead{};
}

platform::Status WriteRemote(Config& c) {
  c.check();
  const auto body = nlohmann::ordered_json::parse(toJson(c));
  return webreq::apiPost(c.URL.API, configPath(c), c.Token, body).status();
}

}  // namespace config
