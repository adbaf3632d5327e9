#include "core/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "util/log.h"
#include "util/subprocess.h"

namespace qv {
namespace {

using std::chrono::system_clock;

constexpr int kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                100000, 1000000, 10000000, 100000000, 1000000000};

// The number written with the `count` ASCII digits at `pos`, if they are there.
std::optional<int> Digits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (char c : text.substr(pos, count)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Adds the offset to the epoch seconds and splits the sum as if it were UTC, which gives the wall
// clock at that offset whatever the node's zone. With 28800, 19:36:22 UTC becomes 03:36:22 the
// next day.
std::tm BrokenDown(const ZonedTime& time) {
  std::time_t seconds = system_clock::to_time_t(time.instant) + time.utc_offset_seconds;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

// Offset 0 is named UTC even if the node's own zone has another name for it. A different offset
// gets a name only when the local zone has that same offset at that instant, daylight saving
// included; otherwise the result is empty.
std::string ZoneName(const ZonedTime& time) {
  if (time.utc_offset_seconds == 0) return "UTC";
  std::time_t seconds = system_clock::to_time_t(time.instant);
  std::tm local{};
  localtime_r(&seconds, &local);
  if (local.tm_gmtoff == time.utc_offset_seconds && local.tm_zone) return local.tm_zone;
  return "";
}

}  // namespace

Result<ZonedTime> ParseRfc3339(std::string_view text) {
  auto is = [text](size_t pos, std::string_view chars) {
    return pos < text.size() && chars.find(text[pos]) != std::string_view::npos;
  };
  std::optional<int> year = Digits(text, 0, 4), month = Digits(text, 5, 2),
                     day = Digits(text, 8, 2), hour = Digits(text, 11, 2),
                     minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  bool ok = year && month && day && hour && minute && second && is(4, "-") && is(7, "-") &&
            is(10, "Tt") && is(13, ":") && is(16, ":");
  // Fractions past nanoseconds are cut off.
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (ok && is(pos, ".")) {
    size_t end = std::min(text.find_first_not_of("0123456789", pos + 1), text.size());
    size_t kept = std::min<size_t>(end - pos - 1, 9);
    std::optional<int> nanos = Digits(text, pos + 1, kept);
    ok = kept > 0 && nanos;
    if (ok) fraction = std::chrono::nanoseconds(*nanos * kPowersOfTen[9 - kept]);
    pos = end;
  }
  int offset = 0;
  if (ok && !(text.size() == pos + 1 && is(pos, "Zz"))) {
    std::optional<int> hours = Digits(text, pos + 1, 2), minutes = Digits(text, pos + 4, 2);
    ok = text.size() == pos + 6 && is(pos, "+-") && is(pos + 3, ":") && hours && minutes;
    if (ok) offset = (text[pos] == '-' ? -1 : 1) * (*hours * 60 + *minutes) * 60;
  }
  if (!ok) return Status::Error("cannot parse \"" + std::string(text) + "\" as RFC 3339 time");
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  auto seconds = static_cast<int64_t>(timegm(&tm)) - offset;
  ZonedTime result;
  result.instant = system_clock::time_point(std::chrono::seconds(seconds)) +
                   std::chrono::duration_cast<system_clock::duration>(fraction);
  result.utc_offset_seconds = offset;
  return result;
}

ZonedTime ToLocal(system_clock::time_point instant) {
  std::time_t seconds = system_clock::to_time_t(instant);
  std::tm local{};
  localtime_r(&seconds, &local);
  return ZonedTime{instant, static_cast<int>(local.tm_gmtoff)};
}

std::string DefaultTimeText(const ZonedTime& time) {
  std::tm tm = BrokenDown(time);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.instant.time_since_epoch())
                   .count() %
               1000000000;
  if (nanos < 0) nanos += 1000000000;
  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  int offset = time.utc_offset_seconds;
  char sign = offset < 0 ? '-' : '+';
  offset = std::abs(offset);
  std::string zone = ZoneName(time);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d}{}{}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     fraction, sign, offset / 3600, offset % 3600 / 60, zone.empty() ? "" : " ",
                     zone);
}

Status ChangeSlaveTime(const std::string& date_path, const ZonedTime& master,
                       system_clock::time_point now) {
  Printf("slave time is [%s]\n", DefaultTimeText(ToLocal(now)));
  ZonedTime local = ToLocal(master.instant);
  Printf("master time  %s local time is  %s\n", DefaultTimeText(master), DefaultTimeText(local));
  // The cast drops part seconds toward zero, so a node 0.4 seconds behind gives 0 and is left
  // alone, while one a full second behind gives -1 and is set.
  auto diff = std::chrono::duration_cast<std::chrono::seconds>(now - master.instant).count();
  if (diff >= 0 && diff < 300) return {};
  // The text names no zone and date reads it as local time, so the local fields are used and not
  // the master's.
  std::tm tm = BrokenDown(local);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  Printf("%s\n", text);
  Status status = RunCommand(date_path, {"-s", text});
  if (!status.ok()) Printf("run exec err[%s]\n", status.message());
  return status;
}

}  // namespace qv
