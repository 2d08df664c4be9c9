#include "metrics/snmp_points.h"

#include <atomic>
#include <type_traits>

#include "metrics/snmp.h"

namespace metrics {

std::vector<MetricPoint> snmpBindingPoints(const std::vector<platform::snmp::Binding>& pdus,
                                           Time timestamp, const Tags& tags) {
  std::vector<MetricPoint> points;
  points.reserve(pdus.size());
  for (const platform::snmp::Binding& b : pdus) {
    if (std::holds_alternative<std::monostate>(b.value)) continue;
    Field value = std::visit(
        [](const auto& v) -> Field {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>)
            return {};
          else if constexpr (std::is_same_v<V, std::string>)
            return field("value_text", v);
          else if constexpr (std::is_same_v<V, double>)
            return field("value_float", v);
          else
            return field("value", v);
        },
        b.value);
    MetricPoint p("snmp", tags, {std::move(value), field("type", asn1TypeName(b.type))}, timestamp);
    p.addTag("oid", b.name);
    points.push_back(std::move(p));
  }
  return points;
}

std::vector<MetricPoint> snmpPoints(Time timestamp, const Tags& tags,
                                    std::chrono::nanoseconds within) {
  const SnmpTarget t = snmpTarget();
  if (t.target.empty() || !t.mod) return {};
  // Never cancelled: the scrape is bounded by its own deadline and limits.
  Scrape scrape = ScrapeTarget(std::stop_token{}, t.target, *t.mod, ScrapeLimits{.within = within});
  if (!scrape.err.ok() || scrape.results.pdus.empty()) return {};
  return snmpBindingPoints(scrape.results.pdus, timestamp, tags);
}

platform::Status appendSnmpPoints(std::vector<MetricPoint>& points, Time timestamp,
                                  const Tags& tags, std::chrono::nanoseconds within) {
  if (snmpTarget().target.empty()) return {};
  // The load's outcome holds for the process: reported by the first run
  // that needs it, as an operator must install the package, and not again
  // at every run after.
  if (auto loaded = platform::snmp::loadLibrary(); !loaded.ok()) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return {};
    return platform::Error("snmp: " + loaded.error().message, loaded.error().cause);
  }
  for (MetricPoint& p : snmpPoints(timestamp, tags, within)) points.push_back(std::move(p));
  return {};
}

}  // namespace metrics
