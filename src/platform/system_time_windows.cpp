/*
 * Does the clock and calendar work through Windows calls, and through its own day arithmetic for
 * Utc_Calendar_To_Unix. A time_t becomes a FILETIME, then a UTC _SYSTEMTIME, then a local one if
 * asked, and from there the program's record or a std::tm. A step that fails ends the chain, and
 * the caller returns false or an all-zero record.
 */
#include "platform/system_time.h"

#include <cstring>

namespace {

constexpr int64_t TICKS_PER_SECOND = 10000000;
constexpr int64_t EPOCH_DIFFERENCE = 11644473600;  // seconds from 1601 to 1970

// _SYSTEMTIME is the tag of the Windows structure; the plain name is a macro for the program's
// record here.
SYSTEMTIME From_Windows(const _SYSTEMTIME& time) {
  SYSTEMTIME out;
  out.year = time.wYear;
  out.month = time.wMonth;
  out.day_of_week = time.wDayOfWeek;
  out.day = time.wDay;
  out.hour = time.wHour;
  out.minute = time.wMinute;
  out.second = time.wSecond;
  out.milliseconds = time.wMilliseconds;
  return out;
}

bool To_File_Time(time_t when, FILETIME& out) {
  // An earlier time would give a negative sum, which the unsigned multiplication would turn into a
  // huge tick count.
  if (when < -EPOCH_DIFFERENCE) return false;
  // `when` 0 gives 11644473600 * 10000000 = 116444736000000000 ticks, which are then split into
  // two 32-bit halves.
  const uint64_t ticks = static_cast<uint64_t>(when + EPOCH_DIFFERENCE) * TICKS_PER_SECOND;
  out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// The UTC calendar time of `when`, by the system's calendar.
bool Utc_Windows(time_t when, _SYSTEMTIME& out) {
  FILETIME file_time;
  return To_File_Time(when, file_time) && FileTimeToSystemTime(&file_time, &out);
}

// The local calendar time of `when`, by the system's clock settings and time zone.
bool Local_Windows(time_t when, _SYSTEMTIME& out) {
  _SYSTEMTIME utc;
  return Utc_Windows(when, utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &out);
}

void To_Tm(const _SYSTEMTIME& time, std::tm& out) {
  // Built apart, so that the fields not set here, such as tm_yday, are 0 and not left over from
  // the caller.
  std::tm tm{};
  tm.tm_year = time.wYear - 1900;
  tm.tm_mon = time.wMonth - 1;
  tm.tm_mday = time.wDay;
  tm.tm_hour = time.wHour;
  tm.tm_min = time.wMinute;
  tm.tm_sec = time.wSecond;
  tm.tm_wday = time.wDayOfWeek;
  tm.tm_isdst = -1;
  out = tm;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1 to 12), and
// back (H. Hinnant's algorithms).
int64_t Days_From_Civil(int64_t year, int64_t month, int64_t day) {
  // The year is taken to begin in March, so that a leap day comes last in it; January and February
  // count to the year before. 1970-01-01 gives year 1969, era 4, of_year 306 and of_cycle 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are moved down first: year -1 gives -400 /
  // 400 = -1, not era 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t of_era = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m, with March as 0: 31 for April, 61 for
  // May.
  const int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
  return era * 146097 + of_cycle - 719468;
}

void Civil_From_Days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t of_cycle = days - era * 146097;
  // Takes the leap days out before dividing. Day 1460, the leap day that ends the fourth year,
  // gives 1459 / 365 = 3 and stays in that year; 1460 / 365 would give 4.
  const int64_t of_era = (of_cycle - of_cycle / 1460 + of_cycle / 36524 - of_cycle / 146096) / 365;
  const int64_t of_year = of_cycle - (365 * of_era + of_era / 4 - of_era / 100);
  const int64_t shifted_month = (5 * of_year + 2) / 153;
  day = static_cast<unsigned>(of_year - (153 * shifted_month + 2) / 5 + 1);
  // Shifted months 10 and 11 are January and February, for which the next line adds the year that
  // Days_From_Civil took off.
  month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = of_era + era * 400 + (month <= 2);
}

}  // namespace

SYSTEMTIME Local_Time_Now() {
  _SYSTEMTIME now;
  GetLocalTime(&now);
  return From_Windows(now);
}

int64_t Monotonic_Ms() {
  LARGE_INTEGER ticks;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&ticks);
  QueryPerformanceFrequency(&frequency);
  // Whole seconds and the remainder are converted apart, since the full count times 1000 could
  // overflow. At 10000000 ticks a second, 25000000 ticks give 2000 + 500 = 2500.
  return ticks.QuadPart / frequency.QuadPart * 1000 +
         ticks.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart;
}

// Its start need not be that of Monotonic_Ms, so a reading of one must not be subtracted from a
// reading of the other.
int64_t Coarse_Monotonic_Ms() { return static_cast<int64_t>(GetTickCount64()); }

bool Local_System_Time_To_Unix(const SYSTEMTIME& time, time_t& out) {
  if (time.year < 1900) return false;
  _SYSTEMTIME local{};
  local.wYear = time.year;
  local.wMonth = time.month;
  local.wDay = time.day;
  local.wHour = time.hour;
  local.wMinute = time.minute;
  local.wSecond = time.second;
  _SYSTEMTIME utc;
  FILETIME file_time;
  // The zone's rule for that date decides on daylight saving, as the local-time conversion does
  // on POSIX.
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
      !SystemTimeToFileTime(&utc, &file_time)) {
    return false;
  }
  const uint64_t ticks = (uint64_t{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;
  out = static_cast<time_t>(static_cast<int64_t>(ticks / TICKS_PER_SECOND) - EPOCH_DIFFERENCE);
  return true;
}

SYSTEMTIME Unix_To_Local_System_Time(time_t when) {
  _SYSTEMTIME local;
  if (!Local_Windows(when, local)) return SYSTEMTIME{};
  SYSTEMTIME out = From_Windows(local);
  out.milliseconds = 0;
  return out;
}

SYSTEMTIME Unix_To_Utc_System_Time(time_t when) {
  _SYSTEMTIME utc;
  if (!Utc_Windows(when, utc)) return SYSTEMTIME{};
  SYSTEMTIME out = From_Windows(utc);
  out.milliseconds = 0;
  return out;
}

bool Utc_Calendar(time_t when, std::tm& out) {
  _SYSTEMTIME utc;
  if (!Utc_Windows(when, utc)) return false;
  To_Tm(utc, out);
  out.tm_isdst = 0;
  return true;
}

bool Local_Calendar(time_t when, std::tm& out) {
  _SYSTEMTIME local;
  if (!Local_Windows(when, local)) return false;
  To_Tm(local, out);
  return true;
}

time_t Utc_Calendar_To_Unix(std::tm& parts) {
  // By the proleptic Gregorian calendar: the C library's _mkgmtime ends in the year 3000, and a
  // manifest may expire as late as 9999.
  int64_t year = int64_t{parts.tm_year} + 1900 + parts.tm_mon / 12;
  // The remainder takes the sign of tm_mon: month -1 of 2024 gives -1 here, which becomes 11 with
  // the year lowered, December 2023.
  int64_t month = parts.tm_mon % 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  // Only the first of the month goes through the calendar; day, hour, minute and second are added
  // as plain counts, so that any excess or negative value carries over.
  const int64_t seconds = (Days_From_Civil(year, month + 1, 1) + parts.tm_mday - 1) * 86400 +
                          int64_t{parts.tm_hour} * 3600 + int64_t{parts.tm_min} * 60 +
                          parts.tm_sec;
  // The fields brought into their ranges, as timegm leaves them.
  int64_t days = seconds / 86400;
  // Second -1 gives day 0 and rest -1, corrected to day -1 and rest 86399, which is 1969-12-31
  // 23:59:59.
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t civil_year = 0;
  unsigned civil_month = 0;
  unsigned civil_day = 0;
  Civil_From_Days(days, civil_year, civil_month, civil_day);
  parts.tm_year = static_cast<int>(civil_year - 1900);
  parts.tm_mon = static_cast<int>(civil_month) - 1;
  parts.tm_mday = static_cast<int>(civil_day);
  parts.tm_hour = static_cast<int>(rest / 3600);
  parts.tm_min = static_cast<int>(rest % 3600 / 60);
  parts.tm_sec = static_cast<int>(rest % 60);
  // days % 7 lies between -6 and 6, and 11 is Thursday's 4 plus 7 to keep the sum positive: day 0
  // gives 4, day -1 gives 10 % 7 = 3.
  parts.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  parts.tm_isdst = 0;
  return static_cast<time_t>(seconds);
}
