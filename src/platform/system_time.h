// The calendar-time record the program passes around, and its conversions to system time.
#pragma once

#include <cstdint>
#include <ctime>

#ifdef _WIN32
// windows.h has a SYSTEMTIME of its own, with other member names. It is included first, so that
// the name below renames only the program's record, which keeps its name in the code.
#include <windows.h>
#define SYSTEMTIME Norvane_System_Time
#endif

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

// The current local time (the zone TZ gives; on Windows the system's zone).
SYSTEMTIME Local_Time_Now();

// Milliseconds of a clock that only ever moves forward, from an arbitrary start; the coarse
// one is read in a few nanoseconds and moves in steps of a few milliseconds.
int64_t Monotonic_Ms();
int64_t Coarse_Monotonic_Ms();

// Reads `time` as local wall-clock time, whole seconds, daylight saving decided by mktime.
// Returns false, leaving `out` alone, for a year before 1900 or a time mktime cannot hold.
bool Local_System_Time_To_Unix(const SYSTEMTIME& time, time_t& out);

// The local calendar time of `when`, milliseconds 0.
SYSTEMTIME Unix_To_Local_System_Time(time_t when);

// The calendar time of `when` in UTC, milliseconds 0.
SYSTEMTIME Unix_To_Utc_System_Time(time_t when);

// The calendar fields of `when` in UTC, and in local time, into `out`. False, `out` untouched,
// when the system cannot give them.
bool Utc_Calendar(time_t when, std::tm& out);
bool Local_Calendar(time_t when, std::tm& out);
// The second that the UTC calendar fields `parts` name, each field brought into its range as
// timegm does (a day 31 of a 30-day month becomes the 1st of the next); -1 when the system
// cannot hold it.
time_t Utc_Calendar_To_Unix(std::tm& parts);
