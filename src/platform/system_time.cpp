/*
 * Tells whether all eight fields of a calendar record are 0, as in a default-made one.
 */
#include "platform/system_time.h"

bool Is_Zero(const SYSTEMTIME& t) {
  return t.year == 0 && t.month == 0 && t.day_of_week == 0 && t.day == 0 && t.hour == 0 &&
         t.minute == 0 && t.second == 0 && t.milliseconds == 0;
}
