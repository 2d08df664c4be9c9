#include "config/json_form.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace config {
namespace {

using Json = nlohmann::ordered_json;

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) {
      return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member named `key`: the exact spelling first, then any spelling that
// differs only in case (the first one in the document). Null counts as absent.
const Json* member(const Json& object, std::string_view key) {
  const Json* loose = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return it->is_null() ? nullptr : &*it;
    if (loose == nullptr && sameNoCase(it.key(), key)) loose = &*it;
  }
  return loose != nullptr && !loose->is_null() ? loose : nullptr;
}

platform::Error wrongType(std::string_view key, std::string_view want, const Json& v) {
  return platform::Error("config: \"" + std::string(key) + "\" must be " + std::string(want) +
                         ", not " + v.type_name());
}

platform::Status readText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(key, "a string", *v);
  out = v->get<std::string>();
  return {};
}

platform::Status readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrongType(key, "a boolean", *v);
  out = v->get<bool>();
  return {};
}

platform::Status readNanos(const Json& obj, std::string_view group, std::string_view key,
                           platform::Duration& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  const std::string name = std::string(group) + "." + std::string(key);
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return platform::Error("config: \"" + name + "\" is out of range");
    }
    out = platform::Duration(static_cast<std::int64_t>(n));
    return {};
  }
  if (v->is_number_integer()) {
    out = platform::Duration(v->get<std::int64_t>());
    return {};
  }
  return wrongType(name, "a whole number of nanoseconds", *v);
}

}  // namespace

std::string toJson(const Config& c) {
  Json j;
  j["token"] = c.Token;
  j["uuid"] = c.UUID.text();
  j["supervisor"] = c.Supervisor;
  j["metrics"] = c.Metrics;
  j["disable_auto_update"] = c.AutoUpdateDisabled;
  j["debug"] = c.Debug;
  j["interval"] = Json{{"update", c.Interval.Update.count()},
                       {"inventory", c.Interval.Inventory.count()},
                       {"metrics", c.Interval.Metrics.count()}};
  j["url"] = Json{{"api", c.URL.API}, {"metrics", c.URL.Metrics}};
  // Invalid UTF-8 in a text (a hand-edited config.yml) is replaced rather than
  // failing the upload.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

platform::Result<Config> fromJson(const Config& base, std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return platform::Error("config: the answer is not valid JSON");
  Config c = base;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return wrongType("configuration", "an object", doc);

  if (auto st = readText(doc, "token", c.Token); !st.ok()) return st.error();
  if (const Json* v = member(doc, "uuid")) {
    if (!v->is_string()) return wrongType("uuid", "a string", *v);
    auto id = platform::Uuid::parse(v->get<std::string>());
    if (!id) return id.error();
    c.UUID = *id;
  }
  if (auto st = readBool(doc, "supervisor", c.Supervisor); !st.ok()) return st.error();
  if (auto st = readBool(doc, "metrics", c.Metrics); !st.ok()) return st.error();
  if (auto st = readBool(doc, "disable_auto_update", c.AutoUpdateDisabled); !st.ok()) {
    return st.error();
  }
  if (auto st = readBool(doc, "debug", c.Debug); !st.ok()) return st.error();
  if (const Json* v = member(doc, "interval")) {
    if (!v->is_object()) return wrongType("interval", "an object", *v);
    if (auto st = readNanos(*v, "interval", "update", c.Interval.Update); !st.ok()) {
      return st.error();
    }
    if (auto st = readNanos(*v, "interval", "inventory", c.Interval.Inventory); !st.ok()) {
      return st.error();
    }
    if (auto st = readNanos(*v, "interval", "metrics", c.Interval.Metrics); !st.ok()) {
      return st.error();
    }
  }
  if (const Json* v = member(doc, "url")) {
    if (!v->is_object()) return wrongType("url", "an object", *v);
    if (auto st = readText(*v, "api", c.URL.API); !st.ok()) return st.error();
    if (auto st = readText(*v, "metrics", c.URL.Metrics); !st.ok()) return st.error();
  }
  return c;
}

bool Diff(const Config& a, const Config& b) {
  return a.Token != b.Token || a.UUID != b.UUID || a.Supervisor != b.Supervisor ||
         a.Metrics != b.Metrics || a.AutoUpdateDisabled != b.AutoUpdateDisabled ||
         a.Debug != b.Debug || a.Interval != b.Interval || a.URL != b.URL;
}

}  // namespace config
