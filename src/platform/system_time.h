// The calendar-time record the program passes around, and its conversions to system time.
#pragma once

#include <cstdint>
#include <ctime>

// Broken-down calendar time; which zone it is in depends on who filled it.
struct SYSTEMTIME {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day_of_week = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

bool Is_Zero(const SYSTEMTIME& time);

// The current local time (the zone TZ gives).
SYSTEMTIME Local_Time_Now();

// Reads `time` as local wall-clock time, whole seconds, daylight saving decided by mktime.
// Returns false, leaving `out` alone, for a year before 1900 or a time mktime cannot hold.
bool Local_System_Time_To_Unix(const SYSTEMTIME& time, time_t& out);

// The local calendar time of `when`, milliseconds 0.
SYSTEMTIME Unix_To_Local_System_Time(time_t when);

// The calendar time of `when` in UTC, milliseconds 0.
SYSTEMTIME Unix_To_Utc_System_Time(time_t when);
