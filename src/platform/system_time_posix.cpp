/*
 * Reads the clocks and converts between time_t, std::tm and the program's calendar record through
 * the C library. A conversion to a record goes through Utc_Calendar or Local_Calendar and then
 * From_Tm; a time they cannot give comes back as an all-zero record, which Is_Zero recognises.
 */
#include "platform/system_time.h"

#include <cerrno>

namespace {
// tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024 and 1.
// Milliseconds stay 0, since tm has none.
SYSTEMTIME From_Tm(const std::tm& tm) {
  SYSTEMTIME out;
  out.year = static_cast<uint16_t>(tm.tm_year + 1900);
  out.month = static_cast<uint16_t>(tm.tm_mon + 1);
  out.day_of_week = static_cast<uint16_t>(tm.tm_wday);
  out.day = static_cast<uint16_t>(tm.tm_mday);
  out.hour = static_cast<uint16_t>(tm.tm_hour);
  out.minute = static_cast<uint16_t>(tm.tm_min);
  out.second = static_cast<uint16_t>(tm.tm_sec);
  return out;
}
}  // namespace

bool Is_Zero(const SYSTEMTIME& t) {
  return t.year == 0 && t.month == 0 && t.day_of_week == 0 && t.day == 0 && t.hour == 0 &&
         t.minute == 0 && t.second == 0 && t.milliseconds == 0;
}

SYSTEMTIME Local_Time_Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  SYSTEMTIME out = Unix_To_Local_System_Time(now.tv_sec);
  // Taken from the same clock reading as the seconds, so the two belong together: 987654321 ns
  // gives 987.
  out.milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
  return out;
}

int64_t Monotonic_Ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int64_t Coarse_Monotonic_Ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool Local_System_Time_To_Unix(const SYSTEMTIME& time, time_t& out) {
  if (time.year < 1900) return false;
  std::tm tm{};
  tm.tm_year = time.year - 1900;
  tm.tm_mon = time.month - 1;
  tm.tm_mday = time.day;
  tm.tm_hour = time.hour;
  tm.tm_min = time.minute;
  tm.tm_sec = time.second;
  tm.tm_isdst = -1;
  // A successful mktime need not clear errno, so a value left by an earlier call would make a
  // valid -1 look like a failure.
  errno = 0;
  time_t result = mktime(&tm);
  // -1 is also a valid second (1969-12-31 23:59:59 UTC); errno tells the two apart.
  if (result == static_cast<time_t>(-1) && errno != 0) return false;
  out = result;
  return true;
}

SYSTEMTIME Unix_To_Local_System_Time(time_t when) {
  std::tm tm{};
  if (!Local_Calendar(when, tm)) return SYSTEMTIME{};
  return From_Tm(tm);
}

SYSTEMTIME Unix_To_Utc_System_Time(time_t when) {
  std::tm tm{};
  if (!Utc_Calendar(when, tm)) return SYSTEMTIME{};
  return From_Tm(tm);
}

bool Utc_Calendar(time_t when, std::tm& out) { return gmtime_r(&when, &out) != nullptr; }

bool Local_Calendar(time_t when, std::tm& out) { return localtime_r(&when, &out) != nullptr; }

time_t Utc_Calendar_To_Unix(std::tm& parts) { return timegm(&parts); }
