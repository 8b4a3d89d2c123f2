#include "report/run_report.h"

const char* Action_Name(Entry_Action action) {
  switch (action) {
    case ACTION_SAME:
      return "same";
    case ACTION_FETCHED:
      return "fetched";
    case ACTION_INSTALLED:
      return "installed";
    case ACTION_SKIPPED:
      return "skipped";
    case ACTION_MISSING:
      return "missing";
    case ACTION_TOO_BIG:
      return "too-big";
    case ACTION_UNSAFE:
      return "unsafe";
    case ACTION_FAILED:
      return "failed";
  }
  return "failed";
}
