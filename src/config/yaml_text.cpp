#include "config/config.h"
#include "config/yaml_scalar.h"

namespace config {
namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The layout is fixed, so it is written by hand rather than by a YAML emitter
// whose line breaks and quoting could change between library versions.
std::string Config::yamlText() const {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(": ").append(value).append("\n");
  };
  line("token", yamlScalar(Token));
  line("uuid", UUID.text());
  line("supervisor", boolText(Supervisor));
  line("metrics", boolText(Metrics));
  line("disable_auto_update", boolText(AutoUpdateDisabled));
  line("debug", boolText(Debug));
  out += "interval:\n";
  line("  update", yamlScalar(platform::durationText(Interval.Update)));
  line("  inventory", yamlScalar(platform::durationText(Interval.Inventory)));
  line("  metrics", yamlScalar(platform::durationText(Interval.Metrics)));
  out += "url:\n";
  line("  api", yamlScalar(URL.API));
  line("  metrics", yamlScalar(URL.Metrics));
  return out;
}

}  // namespace config
