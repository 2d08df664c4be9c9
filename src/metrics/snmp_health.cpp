#include "metrics/snmp_health.h"

#include <algorithm>
#include <array>

namespace metrics {
namespace {

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Every occurrence of a community or passphrase of `mod` in `text`, masked.
std::string masked(std::string text, const Module& mod) {
  const Auth& a = mod.WalkParams.Auth;
  for (const Secret* s : {&a.Community, &a.Password, &a.PrivPassword}) {
    if (s->value.empty()) continue;
    for (size_t at = text.find(s->value); at != std::string::npos; at = text.find(s->value, at + 4))
      text.replace(at, s->value.size(), "****");
  }
  return text;
}

struct Known {
  std::string_view said;  // in the client's or the library's words
  std::string_view cause;
};

// The SNMPv3 reports of RFC 3414 and the failures every operator meets,
// as the library and the client word them.
constexpr std::array<Known, 8> kKnown{{
    {"Unknown user name", "unknown user name"},
    {"Authentication failure",
     "wrong digest: the authentication passphrase or protocol differs from the agent's"},
    {"Decryption error",
     "decryption error: the privacy passphrase or protocol differs from the agent's"},
    {"Unknown engine ID", "unknown engine ID"},
    {"Not in time window", "not in time window: the agent's clock or boot count moved"},
    {"Unsupported security level",
     "unsupported security level: the agent does not allow this user at this level"},
    {"connection refused", "refused: nothing listens on the port"},
    {"Unknown host", "name not resolved"},
}};

}  // namespace

std::string snmpCause(const platform::Error& err, const Module& mod) {
  const std::string& m = err.message;
  std::string cause;
  for (const Known& k : kKnown) {
    if (has(m, k.said)) {
      cause = k.cause;
      break;
    }
  }
  if (cause.empty()) {
    if (has(m, "request timeout")) {
      const WalkParams& w = mod.WalkParams;
      cause = "time-out: no answer in " + std::to_string(std::max(0, w.Retries) + 1) +
              (w.Retries > 0 ? " tries" : " try");
    } else if (has(m, "scrape deadline")) {
      cause = "time-out: " + m;
    } else {
      cause = m;
    }
  }
  return masked(cause, mod);
}

std::vector<size_t> SnmpHealth::order(const SnmpTargets& targets) {
  std::vector<size_t> answering, failing;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto was = failing_.find(targets[i].target);
    (was != failing_.end() && was->second.failing ? failing : answering).push_back(i);
  }
  answering.insert(answering.end(), failing.begin(), failing.end());
  return answering;
}

std::vector<LogNote> SnmpHealth::update(const SnmpTargets& targets,
                                        const std::vector<TargetScrape>& run) {
  std::vector<LogNote> notes;
  std::lock_guard lock(mutex_);
  // Changed in place, not rebuilt: a table made anew at the end of every run
  // would sit on top of the run's freed memory and keep the heap from
  // shrinking back.
  for (auto& [target, failing] : failing_) failing.seen = false;
  for (size_t i = 0; i < targets.size() && i < run.size(); ++i) {
    const std::string& target = targets[i].target;
    const bool fails = !run[i].scrape.err.ok();
    State& state = failing_[target];
    if (fails && !state.failing) {
      notes.push_back(
          {LogNote::Level::Warning,
           "snmp " + target + ": " + snmpCause(run[i].scrape.err.error(), *targets[i].mod)});
    } else if (!fails && state.failing) {
      notes.push_back({LogNote::Level::Info, "snmp " + target + ": answering again"});
    }
    state = {fails, true};
  }
  std::erase_if(failing_, [](const auto& entry) { return !entry.second.seen; });
  return notes;
}

}  // namespace metrics
