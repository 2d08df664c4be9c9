#include "inventory/os_installed_date.h"

#include "inventory/os_text.h"

namespace inventory {
namespace {

std::optional<ReportTime> readStatTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!takeDigits(text, 4, year) || !takeChar(text, '-') || !takeDigits(text, 2, month) ||
      !takeChar(text, '-') || !takeDigits(text, 2, day) || !takeChar(text, ' ') ||
      !takeDigits(text, 2, hour) || !takeChar(text, ':') || !takeDigits(text, 2, minute) ||
      !takeChar(text, ':') || !takeDigits(text, 2, second)) {
    return std::nullopt;
  }
  int nanoseconds = 0;
  if (takeChar(text, '.')) {
    int digits = 0;
    while (digits < 9 && !text.empty() && text.front() >= '0' && text.front() <= '9') {
      nanoseconds = nanoseconds * 10 + (text.front() - '0');
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanoseconds *= 10;
  }
  int offsetHours = 0, offsetMinutes = 0;
  if (!takeChar(text, ' ') || text.empty() || (text.front() != '+' && text.front() != '-')) {
    return std::nullopt;
  }
  const int sign = text.front() == '-' ? -1 : 1;
  text.remove_prefix(1);
  if (!takeDigits(text, 2, offsetHours) || !takeDigits(text, 2, offsetMinutes) || !text.empty()) {
    return std::nullopt;
  }

  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || offsetHours > 24 ||
      offsetMinutes > 59) {
    return std::nullopt;
  }
  const int offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  ReportTime t;
  t.seconds = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  t.nanoseconds = nanoseconds;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace

platform::Result<std::string> statRoot(const ProbeLimits& limits) {
  return runProbe("stat", {"/"}, limits);
}

platform::Result<std::optional<ReportTime>> parseInstalledDate(std::string_view statOutput) {
  for (const std::string_view line : splitAll(statOutput, '\n')) {
    if (line.find("Créé") == std::string_view::npos &&
        line.find("Birth") == std::string_view::npos) {
      continue;
    }
    const auto fields = splitAll(trimSpace(line), ':');
    if (fields.size() != 4 || fields[2] == "-") return std::optional(kUnknownInstalledDate);
    const std::string joined =
        std::string(fields[1]) + ":" + std::string(fields[2]) + ":" + std::string(fields[3]);
    const std::string_view text = trimSpace(joined);
    if (auto t = readStatTime(text)) return std::optional(*t);
    return platform::Error("cannot read " + quoteForError(text) +
                           " as a time \"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\"");
  }
  return std::optional<ReportTime>();
}

}  // namespace inventory
