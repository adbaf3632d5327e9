#include "core/clock.h"

#include <ctime>
#include <regex>

#include <fmt/format.h>

#include "util/log.h"
#include "util/subprocess.h"

namespace qv {
namespace {

using std::chrono::system_clock;

std::tm BrokenDown(const ZonedTime& time) {
  std::time_t seconds = system_clock::to_time_t(time.instant) + time.utc_offset_seconds;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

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
  static const std::regex kPattern(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  std::cmatch m;
  if (!std::regex_match(text.begin(), text.end(), m, kPattern)) {
    return Status::Error("cannot parse \"" + std::string(text) + "\" as RFC 3339 time");
  }
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  int offset = 0;
  std::string zone = m[8];
  if (zone != "Z" && zone != "z") {
    offset = (std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(4, 2))) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  std::chrono::nanoseconds fraction{0};
  if (m[7].matched) {
    std::string digits = std::string(m[7]).substr(1, 9);
    digits.resize(9, '0');
    fraction = std::chrono::nanoseconds(std::stoll(digits));
  }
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
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   time.instant.time_since_epoch()).count() % 1000000000;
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
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, fraction, sign, offset / 3600, offset % 3600 / 60,
                     zone.empty() ? "" : " ", zone);
}

Status ChangeSlaveTime(const std::string& date_path, const ZonedTime& master,
                       system_clock::time_point now) {
  Printf("slave time is [%s]\n", DefaultTimeText(ToLocal(now)));
  ZonedTime local = ToLocal(master.instant);
  Printf("master time  %s local time is  %s\n", DefaultTimeText(master), DefaultTimeText(local));
  auto diff = std::chrono::duration_cast<std::chrono::seconds>(now - master.instant).count();
  if (diff >= 0 && diff < 300) return {};
  std::tm tm = BrokenDown(local);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  Printf("%s\n", text);
  Status status = RunCommand(date_path, {"-s", text});
  if (!status.ok()) Printf("run exec err[%s]\n", status.message());
  return status;
}

}  // namespace qv
