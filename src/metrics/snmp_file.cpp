/*
 * Turns the text of snmp.yml into the targets to scrape. loadSnmpFile reads the file,
 * parseSnmpFile loads it as YAML, and decode takes either one target from the top level or a list
 * whose entries start from the top level's defaults. Each setting goes through apply, which checks
 * it before storing it in the Module being built. Problems are returned as errors beside the good
 * targets, so one bad list entry does not cost the others. The outcome then replaces the contents
 * of the target set, after the logger has been given the secrets in it.
 */
#include "metrics/snmp_file.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "platform/log_secrets.h"
#include "platform/snmp/snmp_client.h"

namespace metrics {
namespace {

using platform::Error;

std::string where(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return "yaml: ";
  return "yaml: line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": ";
}

Error bad(const YAML::Node& node, const std::string& key, const std::string& problem) {
  return Error(where(node.Mark()) + key + ": " + problem);
}

// What an error may show of a value: short, without control characters.
std::string shown(const std::string& v) {
  std::string out = "\"";
  // The cap counts bytes. The cast matters where char is signed: without it, bytes of 0x80 and
  // above would be negative and print as '?'.
  for (size_t i = 0; i < v.size() && i < 40; ++i)
    out += (static_cast<unsigned char>(v[i]) < 0x20) ? '?' : v[i];
  return out + (v.size() > 40 ? "...\"" : "\"");
}

// Gives the scalar as written, with no conversion, so 0123 stays "0123". A key with nothing after
// it is a null node, not a scalar, and is refused; a quoted empty string passes.
platform::Result<std::string> text(const YAML::Node& n, const std::string& key) {
  if (!n.IsScalar()) return bad(n, key, "must be text");
  return n.Scalar();
}

platform::Result<long long> integer(const YAML::Node& n, const std::string& key, long long lo,
                                    long long hi) {
  if (!n.IsScalar()) return bad(n, key, "must be a whole number");
  const std::string& s = n.Scalar();
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end must be compared too: "2c"
  // parses as 2 and is refused for the "c" left over.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return bad(n, key, "must be a whole number, not " + shown(s));
  if (v < lo || v > hi)
    return bad(n, key,
               std::to_string(v) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
  return v;
}

// "500ms", "5s", "1m", "1.5s"; a bare number counts as seconds.
platform::Result<std::chrono::nanoseconds> duration(const YAML::Node& n, const std::string& key) {
  if (!n.IsScalar()) return bad(n, key, "must be a duration such as 5s or 500ms");
  const std::string& s = n.Scalar();
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // What the number leaves over is the unit: "1.5s" gives 1.5 and "s", hence 1.5 * 1e9 =
  // 1500000000 ns. An unknown unit leaves scale at 0, which the check below refuses.
  const std::string unit(end, s.data() + s.size());
  double scale = 0;
  if (unit == "ms")
    scale = 1e6;
  else if (unit == "s" || unit.empty())
    scale = 1e9;
  else if (unit == "m")
    scale = 60e9;
  // Written as !(v > 0) so that "nan", which from_chars accepts, fails as well. The upper bound is
  // one minute in nanoseconds: "2m" is 120e9 and is refused, and so is "inf", which the cast below
  // could not hold.
  if (s.empty() || ec != std::errc() || scale == 0 || !(v > 0) || v * scale > 60e9)
    return bad(n, key, "must be a duration above 0 and at most 1m, such as 5s, not " + shown(s));
  return std::chrono::nanoseconds(static_cast<long long>(v * scale));
}

// One bad item refuses the whole list, and the error points at that item. An empty list passes
// here; decodeTarget decides whether a target has enough to ask for.
platform::Result<std::vector<std::string>> oidList(const YAML::Node& n, const std::string& key) {
  if (!n.IsSequence()) return bad(n, key, "must be a list of OIDs");
  std::vector<std::string> out;
  for (const YAML::Node& item : n) {
    if (!item.IsScalar() || !platform::snmp::parseOid(item.Scalar()).ok())
      return bad(item, key, "not a dotted OID: " + (item.IsScalar() ? shown(item.Scalar()) : "?"));
    out.push_back(item.Scalar());
  }
  return out;
}

// These names must stay in step with those ConfigureSNMP compares: one added only here would be
// accepted and then leave its setting unset there. The sets are sorted, which is also the order an
// error lists them in.
const std::set<std::string> kLevels{"noAuthNoPriv", "authNoPriv", "authPriv"};
const std::set<std::string> kAuth{"MD5", "SHA", "SHA224", "SHA256", "SHA384", "SHA512"};
const std::set<std::string> kPriv{"DES", "AES", "AES192", "AES256", "AES192C", "AES256C"};

// One key of a target's settings, over what `out` holds already (the
// file's defaults, for an entry of the list).
platform::Status apply(const YAML::Node& keyNode, const YAML::Node& v, SnmpTarget& out,
                       Module& mod) {
  // A key that is itself a list or mapping becomes empty text, matches no branch and ends as an
  // unknown setting shown as "?".
  const std::string key = keyNode.IsScalar() ? keyNode.Scalar() : "";
  WalkParams& w = mod.WalkParams;
  Auth& a = w.Auth;
  // Secrets: a wrong kind is reported without the value.
  auto secret = [&](Secret& dst) -> platform::Status {
    if (!v.IsScalar()) return bad(v, key, "must be text");
    dst.value = v.Scalar();
    return {};
  };
  auto choice = [&](std::string& dst, const std::set<std::string>& allowed) -> platform::Status {
    auto t = text(v, key);
    if (!t.ok()) return t.error();
    if (!allowed.count(*t)) {
      std::string list;
      for (const auto& x : allowed) list += (list.empty() ? "" : ", ") + x;
      return bad(v, key, shown(*t) + " is none of " + list);
    }
    // Stored only once the name is known to be allowed, so a refused value leaves the earlier one
    // in place.
    dst = *t;
    return {};
  };
  if (key == "target") {
    auto t = text(v, key);
    if (!t.ok()) return t.error();
    if (t->empty()) return bad(v, key, "must not be empty");
    out.target = *t;
  } else if (key == "version") {
    auto n = integer(v, key, 1, 3);
    if (!n.ok()) return n.error();
    w.Version = static_cast<int>(*n);
  } else if (key == "max_repetitions") {
    // Zero is allowed: getValues then asks for one OID per request.
    auto n = integer(v, key, 0, 1000);
    if (!n.ok()) return n.error();
    w.MaxRepetitions = static_cast<std::uint32_t>(*n);
  } else if (key == "retries") {
    // Retries come on top of the first try, so the limits here and on timeout bound one request at
    // 11 waits of a minute each.
    auto n = integer(v, key, 0, 10);
    if (!n.ok()) return n.error();
    w.Retries = static_cast<int>(*n);
  } else if (key == "timeout") {
    auto d = duration(v, key);
    if (!d.ok()) return d.error();
    w.Timeout = *d;
  } else if (key == "community") {
    return secret(a.Community);
  } else if (key == "password") {
    return secret(a.Password);
  } else if (key == "priv_password") {
    return secret(a.PrivPassword);
  } else if (key == "security_level") {
    return choice(a.SecurityLevel, kLevels);
  } else if (key == "auth_protocol") {
    return choice(a.AuthProtocol, kAuth);
  } else if (key == "priv_protocol") {
    return choice(a.PrivProtocol, kPriv);
  } else if (key == "username" || key == "context_name") {
    auto t = text(v, key);
    if (!t.ok()) return t.error();
    (key == "username" ? a.Username : a.ContextName) = *t;
  } else if (key == "get" || key == "walk") {
    // An entry's list replaces the one from the defaults; the two are not joined.
    auto l = oidList(v, key);
    if (!l.ok()) return l.error();
    (key == "get" ? mod.Get : mod.Walk) = std::move(*l);
  } else {
    return bad(keyNode, key.empty() ? "?" : key, "unknown setting");
  }
  return {};
}

std::string keyOf(const YAML::Node& k) { return k.IsScalar() ? k.Scalar() : ""; }

// One target: the settings of `node` over `defaults`, then the checks a
// whole target needs. Errors name the mapping's line for what is missing.
platform::Result<SnmpTarget> decodeTarget(const YAML::Node& node, const SnmpTarget& defaults) {
  SnmpTarget out{defaults.target, nullptr};
  // A copy for each target: writing into the shared defaults would carry one entry's settings over
  // to the next.
  auto mod = std::make_shared<Module>(*defaults.mod);
  for (const auto& kv : node) {
    const std::string key = keyOf(kv.first);
    // An unknown key is shown where it is written, not at its value.
    if (key == "targets") return bad(kv.first, key, "not inside an entry of the list");
    if (auto st = apply(kv.first, kv.second, out, *mod); !st.ok()) return st.error();
  }
  // These checks run after the merge, so an OID list or username from the defaults satisfies them.
  // The target cannot come from there, since decode refuses one beside a list.
  if (out.target.empty()) return Error(where(node.Mark()) + "target: missing");
  if (mod->Get.empty() && mod->Walk.empty())
    return Error(where(node.Mark()) + "get, walk: at least one OID is needed");
  if (mod->WalkParams.Version == 3 && mod->WalkParams.Auth.Username.empty())
    return Error(where(node.Mark()) + "username: needed with version 3");
  out.mod = std::move(mod);
  return out;
}

SnmpFile decode(const YAML::Node& root) {
  SnmpFile file;
  if (!root.IsMap()) {
    file.errors.push_back(Error(where(root.Mark()) + "snmp.yml must be a mapping of settings"));
    return file;
  }
  // A "targets" key with no value still counts as present, so it is reported below as not being a
  // list rather than read as a single target.
  const YAML::Node list = root["targets"];
  if (!list) {
    // One target, written at the top level.
    auto t = decodeTarget(root, SnmpTarget{"", std::make_shared<Module>()});
    if (t.ok())
      file.targets.push_back(std::move(*t));
    else
      file.errors.push_back(t.error());
    return file;
  }

  // The top level holds the defaults of every entry; a bad default spoils
  // them all, so it is the file's error.
  SnmpTarget defaults{"", nullptr};
  auto mod = std::make_shared<Module>();
  // All defaults are gathered before any entry is decoded, so a setting written below the list
  // applies to its entries too.
  for (const auto& kv : root) {
    const std::string key = keyOf(kv.first);
    if (key == "targets") continue;
    if (key == "target") {
      file.errors.push_back(
          bad(kv.first, key, "each entry of targets names its own; none is shared"));
      return file;
    }
    if (auto st = apply(kv.first, kv.second, defaults, *mod); !st.ok()) {
      file.errors.push_back(st.error());
      return file;
    }
  }
  defaults.mod = std::move(mod);
  if (!list.IsSequence()) {
    file.errors.push_back(bad(list, "targets", "must be a list of targets"));
    return file;
  }

  // Each entry stands alone: a bad one is reported, the others are scraped.
  std::map<std::string, int> lines;  // target -> line of its entry
  for (const YAML::Node& entry : list) {
    // Counts accepted targets, so bad and repeated entries take no place. The first entry past the
    // limit gives a single error for all the rest.
    if (file.targets.size() >= kMaxSnmpTargets) {
      file.errors.push_back(bad(entry, "targets",
                                "more than " + std::to_string(kMaxSnmpTargets) +
                                    " targets; this entry and those after it are left out"));
      break;
    }
    if (!entry.IsMap()) {
      file.errors.push_back(bad(entry, "targets", "an entry must be a mapping of settings"));
      continue;
    }
    auto t = decodeTarget(entry, defaults);
    if (!t.ok()) {
      file.errors.push_back(t.error());
      continue;
    }
    const int line = entry.Mark().line + 1;
    const auto [at, added] = lines.emplace(t->target, line);
    if (!added) {
      file.errors.push_back(
          bad(entry["target"], "target",
              shown(t->target) + " is listed already, at line " + std::to_string(at->second)));
      continue;
    }
    file.targets.push_back(std::move(*t));
  }
  return file;
}

// Makes `targets` the scraped ones of `set` and tells the logger their
// communities and passphrases: an agent's error text or a library's message
// may quote them.
void useTargets(std::vector<SnmpTarget> targets, SnmpTargetSet& set) {
  std::vector<platform::LogSecret> secrets;
  // Targets often share a community through the defaults; each distinct value is registered once,
  // and empty ones are skipped.
  std::set<std::string> seen;
  for (const SnmpTarget& t : targets) {
    const Auth& a = t.mod->WalkParams.Auth;
    for (const Secret* s : {&a.Community, &a.Password, &a.PrivPassword})
      if (!s->value.empty() && seen.insert(s->value).second) secrets.push_back({s->value, "****"});
  }
  // Set before the targets are replaced, so the logger knows the new secrets by the time the set
  // holds the targets that use them.
  platform::setLogSecrets(platform::SecretKind::Snmp, std::move(secrets));
  set.replace(std::move(targets));
}

}  // namespace

SnmpFile parseSnmpFile(std::string_view textIn) {
  SnmpFile file;
  if (textIn.size() > kMaxSnmpFileSize) {
    file.errors.push_back(
        Error("yaml: the file is larger than " + std::to_string(kMaxSnmpFileSize) + " bytes"));
    return file;
  }
  try {
    const YAML::Node root = YAML::Load(std::string(textIn));
    // An empty file, or one with only comments, loads as a null node.
    if (root.IsNull() || !root.IsDefined()) {
      file.errors.push_back(Error("yaml: line 1: the file has no settings"));
      return file;
    }
    return decode(root);
  } catch (const YAML::Exception& e) {
    // Takes msg rather than what(), whose text already includes a position; where() adds it in
    // this file's own form.
    file.errors.push_back(Error(where(e.mark) + e.msg));
    return file;
  }
}

std::vector<platform::Error> loadSnmpFile(const std::string& dir, SnmpTargetSet& into) {
  // Without a directory the set keeps the targets it has, unlike a missing file, which empties it.
  if (dir.empty()) return {};
  const std::string path = dir + "/snmp.yml";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since the calls in useTargets may change errno before it is examined. A file
    // that does not exist is no error; SNMP scraping is simply not set up.
    const int err = errno;
    useTargets({}, into);
    if (err == ENOENT) return {};
    return {Error("snmp.yml: cannot read " + path + ": " + std::strerror(err))};
  }
  // One byte more than allowed, so that parseSnmpFile can tell a file of exactly the limit from a
  // larger one without reading all of it. gcount then trims the buffer to what was read.
  std::string content(kMaxSnmpFileSize + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  SnmpFile parsed = parseSnmpFile(content);
  std::vector<platform::Error> errors;
  for (const Error& e : parsed.errors) errors.push_back(Error("snmp.yml: " + e.message));
  // Done even when there are errors: a file that is not valid YAML leaves no targets, while one
  // with a bad entry still brings in the others.
  useTargets(std::move(parsed.targets), into);
  return errors;
}

}  // namespace metrics
