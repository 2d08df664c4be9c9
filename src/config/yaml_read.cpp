#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <utility>

#include "config/config.h"

namespace config {
namespace {

using platform::Error;
using platform::Status;

std::string where(const YAML::Mark& mark) {
  if (mark.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": ";
}

// A value as an error shows it: short and without control characters.
std::string shown(std::string_view value) {
  constexpr size_t kMax = 40;
  std::string out = "\"";
  for (size_t i = 0; i < value.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    out += (c < 0x20 || c == 0x7F) ? '?' : value[i];
  }
  if (value.size() > kMax) out += "...";
  return out + "\"";
}

std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return "the text " + shown(node.Scalar());
    default: return "nothing";
  }
}

Error badValue(const YAML::Node& node, std::string_view key, const std::string& problem) {
  return Error(where(node.Mark()) + std::string(key) + ": " + problem);
}

// Quoted values and values tagged !!str are texts whatever they look like;
// plain ones are resolved by their form.
bool isQuotedText(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

// YAML 1.1's booleans, each in lower case, capitalised or upper case.
std::optional<bool> yamlBool(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, bool>, 22> kForms = {{
      {"true", true},   {"True", true}, {"TRUE", true}, {"false", false}, {"False", false},
      {"FALSE", false}, {"yes", true},  {"Yes", true},  {"YES", true},    {"no", false},
      {"No", false},    {"NO", false},  {"on", true},   {"On", true},     {"ON", true},
      {"off", false},   {"Off", false}, {"OFF", false}, {"y", true},      {"Y", true},
      {"n", false},     {"N", false},
  }};
  for (const auto& [form, value] : kForms) {
    if (s == form) return value;
  }
  return std::nullopt;
}

bool isInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status readText(const YAML::Node& node, std::string_view key, std::string& out) {
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  // A number or a boolean given for a text is taken as written.
  if (!node.IsScalar()) return badValue(node, key, "expected a text, found " + kindName(node));
  out = node.Scalar();
  return {};
}

Status readBool(const YAML::Node& node, std::string_view key, bool& out) {
  if (node.IsNull()) {
    out = false;
    return {};
  }
  if (node.IsScalar() && !isQuotedText(node)) {
    if (auto value = yamlBool(node.Scalar())) {
      out = *value;
      return {};
    }
  }
  return badValue(node, key, "expected a boolean, found " + kindName(node));
}

// A duration text ("90s", "1h30m") or a plain integer counting nanoseconds.
Status readDuration(const YAML::Node& node, std::string_view key, platform::Duration& out) {
  if (node.IsNull()) {
    out = platform::Duration(0);
    return {};
  }
  if (!node.IsScalar()) return badValue(node, key, "expected a duration, found " + kindName(node));
  std::string_view text = node.Scalar();
  if (!isQuotedText(node) && isInteger(text)) {
    if (text.front() == '+') text.remove_prefix(1);
    int64_t ns = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ns);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return badValue(node, key, shown(text) + " is out of range for a duration");
    }
    out = platform::Duration(ns);
    return {};
  }
  auto parsed = platform::parseDuration(text);
  if (!parsed) return badValue(node, key, parsed.error().message);
  out = *parsed;
  return {};
}

Status readUuid(const YAML::Node& node, platform::Uuid& out) {
  if (node.IsNull()) {
    out = platform::Uuid{};
    return {};
  }
  if (!node.IsScalar()) return badValue(node, "uuid", "expected a UUID, found " + kindName(node));
  auto parsed = platform::Uuid::parse(node.Scalar());
  if (!parsed) return parsed.error();
  out = *parsed;
  return {};
}

// Calls visit(key, value) for every entry of a mapping in file order, so a
// repeated key ends with its last value. Keys that are not texts cannot name
// a field and are skipped.
template <typename Visit>
Status eachEntry(const YAML::Node& map, Visit visit) {
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    if (auto err = visit(entry.first.Scalar(), entry.second); !err.ok()) return err;
  }
  return {};
}

Status readIntervals(const YAML::Node& node, Config::Intervals& out) {
  if (node.IsNull()) {
    out = {};
    return {};
  }
  if (!node.IsMap()) {
    return badValue(node, "interval", "expected a mapping, found " + kindName(node));
  }
  return eachEntry(node, [&](const std::string& key, const YAML::Node& value) -> Status {
    if (key == "update") return readDuration(value, "interval.update", out.Update);
    if (key == "inventory") return readDuration(value, "interval.inventory", out.Inventory);
    if (key == "metrics") return readDuration(value, "interval.metrics", out.Metrics);
    return {};
  });
}

Status readUrls(const YAML::Node& node, Config::Urls& out) {
  if (node.IsNull()) {
    out = {};
    return {};
  }
  if (!node.IsMap()) return badValue(node, "url", "expected a mapping, found " + kindName(node));
  return eachEntry(node, [&](const std::string& key, const YAML::Node& value) -> Status {
    if (key == "api") return readText(value, "url.api", out.API);
    if (key == "metrics") return readText(value, "url.metrics", out.Metrics);
    return {};
  });
}

Status readRecord(const YAML::Node& root, Config& c) {
  // An empty document has no keys, so every field keeps its value.
  if (root.IsNull()) return {};
  if (!root.IsMap()) {
    return Error(where(root.Mark()) + "the configuration must be a mapping, found " +
                 kindName(root));
  }
  return eachEntry(root, [&](const std::string& key, const YAML::Node& value) -> Status {
    if (key == "token") return readText(value, "token", c.Token);
    if (key == "uuid") return readUuid(value, c.UUID);
    if (key == "supervisor") return readBool(value, "supervisor", c.Supervisor);
    if (key == "metrics") return readBool(value, "metrics", c.Metrics);
    if (key == "disable_auto_update") {
      return readBool(value, "disable_auto_update", c.AutoUpdateDisabled);
    }
    if (key == "debug") return readBool(value, "debug", c.Debug);
    if (key == "interval") return readIntervals(value, c.Interval);
    if (key == "url") return readUrls(value, c.URL);
    return {};
  });
}

// The YAML reader descends recursively; this first pass over the events stops
// a deeply nested document long before the stack could run out, with a
// message that says why.
class NestingLimit : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    enter(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    enter(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void enter(const YAML::Mark& mark) {
    if (++depth_ > kMaxNesting) {
      throw YAML::ParserException(mark,
                                  "nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
  }
  int depth_ = 0;
};

// The YAML reader takes a NUL byte in UTF-8 text for the start of an escape
// ("a<NUL>b" comes back as "a\b"), and YAML forbids the byte anyway. Texts
// with a UTF-16 or UTF-32 byte order mark are full of NULs and left to it.
Status refuseNul(std::string_view text) {
  for (std::string_view bom : {std::string_view("\xFE\xFF"), std::string_view("\xFF\xFE"),
                               std::string_view("\0\0\xFE\xFF", 4)}) {
    if (text.starts_with(bom)) return {};
  }
  const size_t pos = text.find('\0');
  if (pos == std::string_view::npos) return {};
  YAML::Mark mark;
  mark.pos = static_cast<int>(pos);
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++mark.line;
      mark.column = 0;
    } else {
      ++mark.column;
    }
  }
  return Error(where(mark) + "NUL byte in the text");
}

}  // namespace

Status Config::fromYaml(std::string_view text) {
  if (text.size() > kMaxFileSize) {
    return Error("yaml: the text is larger than " + std::to_string(kMaxFileSize) + " bytes");
  }
  if (auto err = refuseNul(text); !err.ok()) return err;
  try {
    const std::string owned(text);
    {
      std::istringstream in(owned);
      YAML::Parser parser(in);
      NestingLimit limit;
      parser.HandleNextDocument(limit);
    }
    const YAML::Node root = YAML::Load(owned);
    // Decoded into a copy so a failure halfway leaves the record as it was.
    Config next = *this;
    if (auto err = readRecord(root, next); !err.ok()) return err;
    *this = std::move(next);
    return {};
  } catch (const YAML::Exception& e) {
    return Error(where(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace config
