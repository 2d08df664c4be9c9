#include "metrics/debug_file.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "platform/fs/regular_file_write.h"

namespace metrics {

std::string shortFloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back to the value, as d.ddde±XX.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(sci);

  const bool negative = sci.starts_with('-');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  }
  return out;
}

std::string debugText(const std::vector<MetricPoint>& metrics) {
  std::string out;
  for (const auto& point : metrics) {
    std::string tags;
    for (const auto& [key, value] : point.tags()) {
      if (key == "token") continue;
      tags += key;
      tags += ':';
      tags += value;
      tags += ',';
    }
    for (const auto& f : point.fields()) {
      if (!out.empty()) out += '\n';
      out += point.measurement();
      out += '_';
      out += f.name;
      out += '{';
      out += tags;
      out += "} ";
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>)
              out += shortFloatText(v);
            else if constexpr (std::is_same_v<T, std::string>)
              out += v;
            else if constexpr (std::is_same_v<T, bool>)
              out += v ? "true" : "false";
            else
              out += std::to_string(v);
          },
          f.value);
    }
  }
  return out;
}

platform::Status WriteDebugFile(const std::vector<MetricPoint>& metrics, const std::string& path) {
  return platform::writeRegularFile(path, debugText(metrics));
}

}  // namespace metrics
