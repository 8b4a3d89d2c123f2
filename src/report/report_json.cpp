/*
 * Turns a finished Run_Record into the report's JSON text and writes it to a file. Report_Json
 * builds all but the entries as one tree and dumps it with an empty "entries" array; it then cuts
 * off that ending and appends one line per entry from Entry_Text. Keys come out in the order they
 * are assigned, as the tree is an ordered_json. Bytes that are not UTF-8 are dealt with when text
 * is dumped, not when the tree is built.
 */
#include "report/report_json.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "localfs/atomic_file.h"
#include "platform/system_time.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* SCHEMA = "norvane-report/1";

bool Is_Utf8(const std::string& text) {
  // The library's own strict check, so that what it would refuse is exactly what gets a hex
  // copy.
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// Two lower-case digits per byte, the high half first: the bytes 4F E9 give "4fe9". The loop
// variable is unsigned because a negative char would index outside DIGITS.
std::string Hex_Of(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += DIGITS[c >> 4];
    hex += DIGITS[c & 0x0F];
  }
  return hex;
}

std::string Crc_Text(uint32_t crc) {
  // Eight digits and the closing zero. Leading zeros are kept, so 0x1f gives "0000001f".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

Json Text_Or_Null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

const char* Local_Name(Local_State local) {
  switch (local) {
    case LOCAL_STATE_SAME:
      return "same";
    case LOCAL_STATE_MISSING:
      return "missing";
    case LOCAL_STATE_DIFFERS:
      return "differs";
    case LOCAL_STATE_UNKNOWN:
      // An entry that was not compared has no word: Entry_Json writes null for the null pointer.
      break;
  }
  return nullptr;
}

Json Entry_Json(const Entry_Record& entry, bool with_hex) {
  Json json;
  json["name"] = entry.name;
  if (with_hex) json["name_hex"] = Hex_Of(entry.name);
  json["action"] = Action_Name(entry.action);
  const char* local = Local_Name(entry.local);
  json["local"] = local != nullptr ? Json(local) : Json(nullptr);
  if (entry.has_rule) {
    // Each inner list is a pair that starts with a string, so the library makes an object of the
    // whole. The mode goes in as a string of one character; a bare char would be stored as a
    // number, '*' as 42.
    json["rule"] = {{"mask", entry.rule},
                    {"mode", std::string(1, entry.rule_mode)},
                    {"max_size",
                     entry.rule_max_size < 0 ? Json(nullptr) : Json(entry.rule_max_size)}};
  } else {
    json["rule"] = nullptr;
  }
  // 0 is a real count and stays 0; only a negative one means that nothing was downloaded.
  json["bytes"] = entry.bytes < 0 ? Json(nullptr) : Json(entry.bytes);
  json["crc"] = Crc_Text(entry.crc);
  // Milliseconds are as fine as a fetch's time means anything.
  json["seconds"] = std::round(entry.seconds * 1000) / 1000;
  json["attempts"] = entry.attempts;
  json["reason"] = Text_Or_Null(entry.reason);
  return json;
}

// One entry as one line of JSON text.
std::string Entry_Text(const Entry_Record& entry) {
  // Nearly every text is UTF-8: the strict dump says so at no extra cost, and only when it
  // refuses is the name looked at on its own.
  try {
    return Entry_Json(entry, false).dump();
  } catch (const Json::type_error&) {
  }
  // The text refused above may be the mask or the reason and not the name, so "name_hex" is added
  // only when the name itself is at fault. The indent of -1 keeps the entry on one line.
  return Entry_Json(entry, !Is_Utf8(entry.name))
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Mirror_Json(const Mirror_Record& mirror) {
  // Made an array at once, so that no removals give [] and not null.
  Json removed = Json::array();
  for (const std::string& name : mirror.removed) removed.push_back(name);
  return {{"directory", mirror.directory},
          {"action", Mirror_Action_Name(mirror.action)},
          {"current", Text_Or_Null(mirror.current)},
          {"previous", Text_Or_Null(mirror.previous)},
          {"linked", mirror.linked},
          {"copied", mirror.copied},
          {"removed", std::move(removed)},
          {"reason", Text_Or_Null(mirror.reason)}};
}

Json Totals_Json(const Run_Record& record) {
  static constexpr Entry_Action ACTIONS[] = {
      ACTION_SAME,   ACTION_FETCHED, ACTION_INSTALLED,   ACTION_SKIPPED,  ACTION_MISSING,
      ACTION_TOO_BIG, ACTION_UNSAFE, ACTION_FAILED, ACTION_NOT_REACHED, ACTION_TO_FETCH};
  Json totals;
  totals["listed"] = record.entries.size();
  // Every action gets its 0 first, so the report shows all the words in this order even when no
  // entry has them. The count below also needs it: get<int64_t>() throws on the null that a new
  // key would hold.
  for (Entry_Action action : ACTIONS) totals[Action_Name(action)] = 0;
  int64_t bytes = 0;
  for (const Entry_Record& entry : record.entries) {
    Json& count = totals[Action_Name(entry.action)];
    count = count.get<int64_t>() + 1;
    // The -1 of an entry without a download must not lower the sum.
    if (entry.bytes > 0) bytes += entry.bytes;
  }
  totals["bytes"] = bytes;
  return totals;
}

}  // namespace

std::string Iso_Utc_Time(time_t when) {
  std::tm utc{};
  char text[32] = "";
  // When the calendar conversion fails, `text` stays empty and the result is "".
  if (Utc_Calendar(when, utc)) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string Report_Json(const Run_Record& record) {
  Json json;
  json["schema"] = SCHEMA;
  json["program"] = "norvane";
  json["version"] = record.version;
  json["result"] = record.result;
  json["meaning"] = Result_Meaning(record.result);
  json["dry_run"] = record.dry_run;
  json["started"] = Iso_Utc_Time(record.started);
  json["ended"] = Iso_Utc_Time(record.ended);
  // Set before the loop so that the key stands ahead of "locations" and is null when no location
  // was used.
  json["location"] = nullptr;
  Json locations = Json::array();
  for (const Location_Record& tried : record.locations) {
    if (tried.used) json["location"] = tried.location;
    locations.push_back({{"location", tried.location},
                         {"used", tried.used},
                         {"refused", tried.refused},
                         {"reason", Text_Or_Null(tried.reason)}});
  }
  json["locations"] = std::move(locations);
  json["manifest_version"] =
      record.manifest_version < 0 ? Json(nullptr) : Json(record.manifest_version);
  json["error"] = Text_Or_Null(record.error);
  // Only a run with MirrorDir has a mirror to speak of.
  if (!record.mirror.directory.empty()) json["mirror"] = Mirror_Json(record.mirror);
  if (record.restart_on_change) {
    Json restarts = Json::array();
    for (const Restart_Record& restart : record.restarts) {
      restarts.push_back({{"file", restart.file}, {"reason", restart.reason}});
    }
    json["restarts"] = std::move(restarts);
  }
  json["totals"] = Totals_Json(record);
  // Must stay the last key: the code below cuts the dumped text at its end and relies on finding
  // this empty array there.
  json["entries"] = Json::array();
  // Locations, reasons and masks may hold any bytes too; they are shown, not kept exactly.
  std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace);
  if (record.entries.empty()) return text + "\n";
  // One line per entry, each made and dumped on its own: a tree of a million entries would
  // take gigabytes.
  static constexpr std::string_view EMPTY_ENTRIES = "[]\n}";
  // The dump ends in `"entries": []`, a line feed and the closing brace. Those last four
  // characters go, and the array is opened again by hand.
  text.resize(text.size() - EMPTY_ENTRIES.size());
  text += "[";
  // Only the first entry goes without a comma before it, so none is left over after the last.
  const char* separator = "\n    ";
  for (const Entry_Record& entry : record.entries) {
    text += separator;
    text += Entry_Text(entry);
    separator = ",\n    ";
  }
  text += "\n  ]\n}\n";
  return text;
}

void Write_Report(const std::string& path, const Run_Record& record) {
  Write_File_Atomically(path, Report_Json(record));
}
