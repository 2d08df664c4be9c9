/*
 * Turns SNMP scrapes into metric points or line text. One walk over a target's bindings serves
 * both forms, so they carry the same points in the same order. A collection run asks the target
 * set's health for a start order, scrapes, hands the outcomes back to that health for log notes,
 * and only then moves the results into the caller's vectors. In the line form the encoding happens
 * earlier, in a callback as each scrape ends, so the results arrive with text and without
 * bindings.
 */
#include "metrics/snmp_points.h"

#include <type_traits>

#include "metrics/line_protocol.h"
#include "metrics/snmp.h"

namespace metrics {

namespace {

// The point of one binding; none for a binding without a value.
std::optional<MetricPoint> bindingPoint(const platform::snmp::Binding& b, Time timestamp,
                                        const Tags& tags) {
  if (std::holds_alternative<std::monostate>(b.value)) return std::nullopt;
  Field value = std::visit(
      [](const auto& v) -> Field {
        using V = std::decay_t<decltype(v)>;
        // std::visit instantiates the lambda for every alternative, so std::monostate gets a
        // branch too; the early return above means it is never taken.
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
  return p;
}

// A failed scrape's bindings are a part of a table: left out, as a graph of
// half a table says less than a gap.
bool bindingsKept(const TargetScrape& scrape) { return scrape.scrape.err.ok(); }

MetricPoint scrapePoint(const SnmpTarget& target, const TargetScrape& scrape, Time timestamp,
                        const Tags& tags) {
  const ScrapeResults& r = scrape.scrape.results;
  const bool ok = scrape.scrape.err.ok();
  // The duration keeps its fraction: 1500 microseconds give 1.5. "values" counts the bindings
  // still held, so a failed scrape can report some although none of them became a point.
  std::vector<Field> fields{
      field("ok", ok),
      field("duration_ms", std::chrono::duration<double, std::milli>(scrape.took).count()),
      field("packets", static_cast<std::int64_t>(r.packets)),
      field("retries", static_cast<std::int64_t>(r.retries)),
      field("values", static_cast<std::int64_t>(r.pdus.size())),
  };
  // The target's module goes along so that snmpCause can mask its community and passphrases in the
  // text.
  if (!ok) fields.push_back(field("error", snmpCause(scrape.scrape.err.error(), *target.mod)));
  MetricPoint health("snmp_scrape", tags, std::move(fields), timestamp);
  health.addTag("target", target.target);
  return health;
}

// Each point of one target's scrape, in order, to `take`: its bindings'
// (when kept), tagged with the target, then its snmp_scrape point. Both the
// point form and the line text of a target are made by this one walk.
template <class Take>
void forEachTargetPoint(const SnmpTarget& target, const TargetScrape& scrape, Time timestamp,
                        const Tags& tags, Take&& take) {
  if (bindingsKept(scrape)) {
    for (const platform::snmp::Binding& b : scrape.scrape.results.pdus) {
      std::optional<MetricPoint> p = bindingPoint(b, timestamp, tags);
      if (!p) continue;
      p->addTag("target", target.target);
      take(std::move(*p));
    }
  }
  // Sent for a failed scrape too, so `take` is called at least once per target.
  take(scrapePoint(target, scrape, timestamp, tags));
}

}  // namespace

std::vector<MetricPoint> snmpBindingPoints(const std::vector<platform::snmp::Binding>& pdus,
                                           Time timestamp, const Tags& tags) {
  std::vector<MetricPoint> points;
  points.reserve(pdus.size());
  for (const platform::snmp::Binding& b : pdus)
    if (auto p = bindingPoint(b, timestamp, tags)) points.push_back(std::move(*p));
  return points;
}

std::vector<MetricPoint> targetPoints(const SnmpTarget& target, const TargetScrape& scrape,
                                      Time timestamp, const Tags& tags) {
  std::vector<MetricPoint> points;
  // An upper bound: three bindings, one of them without a value, reserve four places and fill
  // three.
  points.reserve(bindingsKept(scrape) ? scrape.scrape.results.pdus.size() + 1 : 1);
  forEachTargetPoint(target, scrape, timestamp, tags,
                     [&points](MetricPoint p) { points.push_back(std::move(p)); });
  return points;
}

void appendTargetLines(std::string& out, const SnmpTarget& target, const TargetScrape& scrape,
                       Time timestamp, const Tags& tags) {
  forEachTargetPoint(target, scrape, timestamp, tags,
                     [&out](const MetricPoint& p) { appendLine(out, p); });
}

namespace {

std::vector<MetricPoint> pointsOf(const SnmpTargets& targets, const std::vector<TargetScrape>& run,
                                  Time timestamp, const Tags& tags) {
  std::vector<MetricPoint> points;
  // Target and scrape are matched by index, so `run` must be in target order; the shorter list
  // ends the loop.
  for (size_t i = 0; i < targets.size() && i < run.size(); ++i) {
    std::vector<MetricPoint> one = targetPoints(targets[i], run[i], timestamp, tags);
    points.insert(points.end(), std::make_move_iterator(one.begin()),
                  std::make_move_iterator(one.end()));
  }
  return points;
}

}  // namespace

// Touches no health record: it gives no log notes and passes no start order based on earlier
// failures.
std::vector<MetricPoint> snmpPoints(const SnmpTargets& targets, Time timestamp, const Tags& tags,
                                    std::chrono::nanoseconds within) {
  return pointsOf(targets, scrapeTargets(targets, within), timestamp, tags);
}

platform::Status appendSnmpPoints(std::vector<MetricPoint>& points, std::vector<std::string>& lines,
                                  std::vector<LogNote>& notes, SnmpTargetSet& set, Time timestamp,
                                  const Tags& tags, std::chrono::nanoseconds within,
                                  SnmpForm form) {
  const auto targets = set.targets();
  if (targets->empty()) return {};
  SnmpHealth& health = set.health();
  ScrapeEnded encode;
  if (form == SnmpForm::Lines) {
    // By value: a scrape left behind may end after this run is over.
    encode = [timestamp, tags](const SnmpTarget& target, TargetScrape& scrape) {
      // The text must be made before the bindings go, as "values" is their count and would read 0
      // afterwards. Swapping with an empty vector gives the storage back, where clear() would keep
      // the capacity.
      appendTargetLines(scrape.lines, target, scrape, timestamp, tags);
      // The health of the run needs no more than the error.
      std::vector<platform::snmp::Binding>().swap(scrape.scrape.results.pdus);
    };
  }
  // The health order only decides which scrapes start first, with targets that failed last time at
  // the end; the results still come back by target index.
  std::vector<TargetScrape> run =
      scrapeTargets(*targets, within, kMaxScrapesAtOnce, health.order(*targets), std::move(encode));
  // Reads just the errors, which the line form keeps as well. A target that was failing already
  // adds no note.
  for (LogNote& n : health.update(*targets, run)) notes.push_back(std::move(n));
  if (form == SnmpForm::Lines) {
    for (TargetScrape& r : run)
      if (!r.lines.empty()) lines.push_back(std::move(r.lines));
    return {};
  }
  for (MetricPoint& p : pointsOf(*targets, run, timestamp, tags)) points.push_back(std::move(p));
  return {};
}

}  // namespace metrics
