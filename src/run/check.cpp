/*
 * Examines the configuration a run would take and says what is wrong with it. It uses readers such
 * as Read_Switches, Read_Settings and Build_Rule_List, catches what they print, and turns each
 * failure into a problem instead of stopping. It then goes through the settings file line by line,
 * and through the locations, directories and trust files, for what a run would ignore or trip
 * over. Problems gather in one list that is printed after the configuration and alone decides the
 * result.
 */
#include "run/check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"
#include "platform/local_file_error.h"
#include "platform/path_status.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "run/dual_output.h"
#include "run/output_file.h"
#include "run/program.h"
#include "run/run_options.h"
#include "run/settings.h"
#include "run/switches.h"
#include "select/rules.h"
#include "transfer/connect.h"
#include "transfer/url.h"
#include "update/publish_mirror.h"
#include "update/signed_set.h"

namespace {

// The switches a mistyped word is compared with.
constexpr const char* SWITCH_WORDS[] = {
    "-ps",       "-sl",          "-si",       "-ao",          "-nc",       "-sn",
    "-uo",       "-do",          "-st",       "-conf",        "-qu",       "-url",
    "-ua1",      "-ua0",         "-app",      "-tmp",         "-exc",      "-wl",
    "-dr",       "-rp",          "-vr",       "-pb",          "-md",       "-ck",
    "-jr",       "-mt",          "-rl",       "-h",           "--help",    "--version",
    "--dry-run", "--report",     "--reasons", "--progress",   "--wait-lock",
    "--mirror-dir", "--check",   "--journal", "--metrics",    "--require-location",
};

// The most of a CA file that is read to see that it holds a certificate.
constexpr size_t CA_FILE_READ_MAX = 16 * 1024 * 1024;

std::string Lower(std::string_view text) { return Lower_Ascii(text); }

std::string Reason(int error) { return System_Error_Text(error); }

// The edit distance of two names, letter case aside: what "nearest" means for a mistyped name.
size_t Distance(std::string_view a, std::string_view b) {
  // The usual table of edit distances, kept as one row: row[j] is the cost of turning the part of
  // `x` read so far into the first j characters of `y`. A swap of two letters costs 2, so
  // "--reprot" is 2 away from "--report".
  const std::string x = Lower(a);
  const std::string y = Lower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      // Here row[j] still holds the value from above, row[j - 1] is already new, and `diagonal` is
      // the old row[j - 1], saved before it was overwritten. The three choices are to delete, to
      // insert, and to keep or replace.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

template <typename Names>
std::string Nearest(std::string_view word, const Names& names) {
  std::string best;
  size_t best_distance = static_cast<size_t>(-1);
  for (const auto& name : names) {
    const size_t distance = Distance(word, name);
    // The strict comparison lets the first of several equally near names win. With no names at all
    // the result is "".
    if (distance < best_distance) {
      best_distance = distance;
      best = name;
    }
  }
  return best;
}

// A known numbered name: the prefix and a number from 1 without leading zeros, as the readers
// ask for it. Gives the number, or 0 for another name.
int Number_After(std::string_view name, std::string_view prefix) {
  // The name must be longer than the prefix, so digits[0] below exists. "group7" after "Group"
  // gives 7; "Group", "Group07" and "Group7x" give 0.
  if (name.size() <= prefix.size() || Lower(name.substr(0, prefix.size())) != Lower(prefix)) {
    return 0;
  }
  const std::string_view digits = name.substr(prefix.size());
  // Nine digits at most, so that the largest number, 999999999, still fits an int.
  if (digits[0] == '0' || digits.size() > 9) return 0;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

// How a settings key is written in the lines of the check.
std::string Key_Name(const Settings_Key& key) { return key.numbered ? key.key + "N" : key.key; }
std::string Section_Name(const std::string& section) {
  return section == RULE_GROUP_SECTION ? section + "N" : section;
}

// Made for a single Run: the reading methods fill the fields, and the printing ones only use them.
// It keeps the caller's `argv` pointer, which must stay valid until Run returns.
class Check {
 public:
  Check(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  int Run(std::ostream& out) {
    // All reading comes before the first output, because the printed configuration needs the
    // options, locations and rules in their final state.
    Read_Everything();
    Print_Configuration(out);
    for (const std::string& problem : problems_) out << "Problem: " << problem << '\n';
    if (problems_.empty()) {
      out << "No problems found.\n";
    } else {
      out << problems_.size() << (problems_.size() == 1 ? " problem" : " problems")
          << " found.\n";
    }
    out.flush();
    // Any problem gives 10, whatever exit status a real run would end with; that status stands in
    // the problem's own text.
    return problems_.empty() ? 0 : 10;
  }

 private:
  void Problem(std::string text) { problems_.push_back(std::move(text)); }

  // What a reader printed through `capture_`, as one line.
  std::string Captured() {
    // Emptying the buffer lets the next reader's message stand alone. Line feeds become spaces, as
    // each problem is printed as one line.
    std::string text = captured_.str();
    captured_.str("");
    std::replace(text.begin(), text.end(), '\n', ' ');
    Trim(text);
    return text;
  }

  void Read_Everything() {
    std::vector<std::string> ignored;
    if (const int code = Read_Switches(argc_, argv_, options_, capture_, &ignored); code != 0) {
      Problem("the switches: \"" + Captured() + "\": a run ends there with " + Decimal(code));
    }
    for (const std::string& word : ignored) {
      // A word with a dash is taken for a mistyped switch. Any other word asks to see a key or
      // section; it is kept in shown_, and whether it names one is checked at the end.
      if (word.starts_with("-")) {
        Problem(word + " is no switch, and a run ignores it (nearest: " +
                Nearest(word, SWITCH_WORDS) + ")");
      } else {
        shown_.push_back(word);
      }
    }
    Check_Output_File("report", options_.ReportGiven, options_.ReportFile);
    Check_Output_File("metrics", options_.MetricsGiven, options_.MetricsFile);
    Check_Registry();

    Settle_Locations(options_, locations_);
    settings_path_ = Settings_File_Path();
    // Has to come before the refused keys are reported: it builds the index from which Shown_Line
    // takes their line numbers.
    Check_Settings_File();
    std::vector<Settings_Key> refused = Refused_Settings_Keys(options_, settings_path_);
    if (const int code = Read_Settings(capture_, options_, locations_, settings_path_);
        code != 0) {
      // The check goes on after a refusal. The flag keeps Print_Configuration from marking values
      // as coming from the file, since the reading did not finish.
      settings_failed_ = true;
      Problem("\"" + Captured() + "\": a run ends there with " + Decimal(code) +
              ", and the values below are not all what a run would take");
      // That is the first refused key; the others follow.
      if (!refused.empty()) refused.erase(refused.begin());
    }
    for (const Settings_Key& key : refused) {
      Problem("[" + key.section + "] " + key.key + Shown_Line(key.section, key.key) +
              ": a run refuses its value too");
    }
    servers_ = Build_Server_List(options_, locations_.MainUrl, settings_path_);
    if (const int code = Build_Rule_List(options_, settings_path_, capture_, rules_);
        code != 0) {
      Problem("the rules: \"" + Captured() + "\": a run ends there with " + Decimal(code));
    }
    // Comes after the settings have been read, because whether group sections and ExtendedRules
    // count depends on options_.
    Check_Lines();
    Check_Locations();
    Check_Directories();
    Check_Trust();
    for (const std::string& word : shown_) {
      if (!Is_Known_Name(word)) {
        Problem(word + " is no settings key or section (nearest: " +
                Nearest(word, Known_Names()) + ")");
      }
    }
  }

  void Check_Output_File(const char* what, bool given, const std::string& path) {
    if (!given) return;
    if (const std::string refusal = Output_File_Refusal(path); !refusal.empty()) {
      Problem(std::string("the ") + what + ": " + refusal + ": a run ends at once with 9");
    }
  }

  void Check_Registry() {
    const char* file = std::getenv("NORVANE_REGISTRY");
    // An empty variable is treated like one that is not set.
    if (file == nullptr || file[0] == '\0') return;
    if (const int error = File_Read_Error(file); error != 0) {
      Problem(std::string("NORVANE_REGISTRY names ") + file + ", which cannot be read (" +
              Reason(error) + "): a run uses no registry URL");
    }
  }

  void Check_Settings_File() {
    const std::string system_path = To_System_Path(settings_path_);
    const Path_Status status = Target_Status_Of(system_path);
    if (status.kind == PATH_ABSENT) {
      // A note and not a problem: a run can do without the file, so its absence alone leaves the
      // result at 0.
      notes_.push_back("no settings file " + system_path + ": a run reads none");
      return;
    }
    if (const int error = File_Read_Error(system_path); error != 0) {
      Problem("the settings file " + system_path + " cannot be read (" +
              Reason(error) +
              "): a run ignores it, as if there were none");
      return;
    }
    // The lines are listed even with DisableINI, which lets the printed header say that a file is
    // there but not read.
    settings_read_ = List_Profile(settings_path_, lines_);
    Index_Lines();
  }

  // " (line N)" for the first occurrence of `key` in the first occurrence of `section`.
  std::string Shown_Line(const std::string& section, const std::string& key) const {
    // The line feed keeps the two names apart: without it, "ab" with "c" and "a" with "bc" would
    // be the same entry. A key that is not in the index gives "", so callers can append the result
    // as it is.
    const auto found = first_key_line_.find(Lower(section) + "\n" + Lower(key));
    return found == first_key_line_.end() ? "" : " (line " + Decimal(found->second) + ")";
  }

  // Whether `name` names a known section or key, the way a word of --check names them.
  bool Is_Known_Name(const std::string& name) const {
    for (const std::string& known : Known_Names()) {
      if (Lower(known) == Lower(name)) return true;
    }
    return false;
  }

  std::vector<std::string> Known_Names() const {
    std::vector<std::string> names;
    for (const Settings_Key& key : keys_) {
      names.push_back(key.section);
      names.push_back(key.key);
    }
    return names;
  }

  // The known section that `name` is: its spelling in the table ("Group" for Group7), or "".
  std::string Known_Section(const std::string& name) const {
    for (const Settings_Key& key : keys_) {
      if (key.section == RULE_GROUP_SECTION) {
        // A group section is known only with its number: "group7" gives the table's spelling,
        // while a bare "Group" matches nothing.
        if (Number_After(name, key.section) > 0) return key.section;
      } else if (Lower(key.section) == Lower(name)) {
        return key.section;
      }
    }
    return "";
  }

  // The known key of `section` that `name` is, with its number for a numbered one (else 0).
  const Settings_Key* Known_Key(const std::string& section, const std::string& name,
                                int& number) const {
    for (const Settings_Key& key : keys_) {
      // Compared exactly, so `section` must be in the table's spelling, as Known_Section returns
      // it. The pointer given back leads into keys_, which does not change while the object lives.
      if (key.section != section) continue;
      number = key.numbered ? Number_After(name, key.key) : 0;
      if (key.numbered ? number > 0 : Lower(key.key) == Lower(name)) return &key;
    }
    return nullptr;
  }

  // The known key nearest to `name`: one of `section`, unless one elsewhere is nearer still.
  std::string Nearest_Key(const std::string& section, const std::string& name) const {
    std::string best;
    size_t best_distance = static_cast<size_t>(-1);
    for (const Settings_Key& key : keys_) {
      // A key of another section is charged one edit more. With equal distances the key of
      // `section` wins; an exact match elsewhere only ties with a key of `section` that is one
      // edit away, and then the earlier one in the table is taken.
      const size_t distance = Distance(name, Key_Name(key)) + (key.section == section ? 0 : 1);
      if (distance < best_distance) {
        best_distance = distance;
        best = key.section == section ? Key_Name(key)
                                      : Key_Name(key) + " in [" + Section_Name(key.section) + "]";
      }
    }
    return best;
  }

  // Notes the line of each key that a run reads: the first occurrence in the first
  // occurrence of its section.
  void Index_Lines() {
    std::set<std::string> sections_seen;
    std::string section_key;
    bool in_first = false;
    for (const Profile_Line& line : lines_) {
      if (line.kind == PROFILE_SECTION) {
        section_key = Lower(line.name);
        // insert() reports false for a name seen before, so the keys of a repeated section are
        // passed over.
        in_first = sections_seen.insert(section_key).second;
      } else if (line.kind == PROFILE_KEY && in_first && !section_key.empty()) {
        // emplace leaves an existing entry alone, which keeps the first line of a repeated key.
        // Keys of unknown sections are entered too.
        first_key_line_.emplace(section_key + "\n" + Lower(line.name), line.number);
      }
    }
  }

  // Every line of the settings file against what a run reads of it.
  void Check_Lines() {
    if (!settings_read_) return;
    std::set<std::string> sections_seen;
    std::map<std::string, int> section_first_line;
    std::string section;  // known, in the table's spelling; "" outside one that is read
    std::string section_key;  // as the run matches it: letter case aside, Group7 its own
    bool in_first = false;
    // Numbered keys of the section being read: their numbers, by key.
    std::map<std::string, std::map<int, int>> numbered;
    std::set<int> groups_named = Groups_Named();
    // Run at the end of each section for its numbered keys. The map is sorted by number, whatever
    // the order in the file: with url1, url2 and url4, the count expects 3 when it meets 4, so
    // url4 is reported and url3 named as missing.
    auto end_section = [&] {
      for (const auto& [key, numbers] : numbered) {
        int expected = 1;
        for (const auto& [number, line] : numbers) {
          if (number != expected) {
            Problem(key + Decimal(number) + " (line " + Decimal(line) +
                    ") is not read: the list ends at the first gap, " + key + Decimal(expected) +
                    " is missing");
            // One report per list is enough: everything after the first gap is unread for the same
            // reason.
            break;
          }
          ++expected;
        }
      }
      numbered.clear();
    };
    for (const Profile_Line& line : lines_) {
      const std::string at = " (line " + Decimal(line.number) + ")";
      switch (line.kind) {
        case PROFILE_SECTION: {
          // Before the section changes, while `numbered` still holds the keys of the one that
          // ends.
          end_section();
          section_key = Lower(line.name);
          section = Known_Section(line.name);
          // Goes by the full name, so [Group7] and [Group8] are each a first occurrence although
          // `section` is "Group" for both.
          in_first = sections_seen.insert(section_key).second;
          if (in_first) section_first_line[section_key] = line.number;
          if (!in_first) {
            Problem("section [" + line.name + "]" + at + " again: a run reads only its first " +
                    "occurrence (line " + Decimal(section_first_line[section_key]) + ")");
          } else if (section.empty()) {
            Problem("unknown section [" + line.name + "]" + at + ": a run never reads it " +
                    "(nearest: [" + Section_Name(Nearest(line.name, Section_Names())) + "])");
          } else if (section == RULE_GROUP_SECTION) {
            const int group = Number_After(line.name, RULE_GROUP_SECTION);
            // Asked first because Groups_Named gives an empty set while the extended rules are
            // off; the other branch would then blame ExtendedRules for not naming the group.
            if (!options_.EnableExtendedRules) {
              Problem("section [" + line.name + "]" + at +
                      " is not read: EnableExtendedRules is not 1");
            } else if (groups_named.count(group) == 0) {
              Problem("section [" + line.name + "]" + at +
                      " is not read: ExtendedRules names no group " + Decimal(group));
            }
          }
          break;
        }
        case PROFILE_KEY:
          if (section_key.empty()) {
            Problem("key " + line.name + at + " stands before any section: a run never reads it");
          } else if (in_first && !section.empty()) {
            // Keys of a repeated or unknown section are not looked at one by one: the problem
            // noted for the section covers them.
            Check_Key(section, section_key, line, at, numbered);
          }
          break;
        case PROFILE_OTHER:
          Problem("line " + Decimal(line.number) +
                  " is neither a section, a key nor a comment: a run ignores it");
          break;
        case PROFILE_COMMENT:
        case PROFILE_BLANK:
          break;
      }
    }
    // No section line follows the last section, so its numbered keys are checked here.
    end_section();
    // The index holds lower-case names, so this literal must be lower case as well.
    if (!options_.EnableExtendedRules && first_key_line_.count("general\nextendedrules") != 0) {
      Problem("ExtendedRules" + Shown_Line("General", "ExtendedRules") +
              " is not read: EnableExtendedRules is not 1");
    }
  }

  void Check_Key(const std::string& section, const std::string& section_key,
                 const Profile_Line& line, const std::string& at,
                 std::map<std::string, std::map<int, int>>& numbered) {
    int number = 0;
    const Settings_Key* known = Known_Key(section, line.name, number);
    if (known == nullptr) {
      Problem("unknown key " + line.name + at + " in [" + Section_Name(section) +
              "]: a run never reads it (nearest: " + Nearest_Key(section, line.name) + ")");
      return;
    }
    // at() finds an entry here: Index_Lines walked the same lines by the same rule, and only keys
    // of a section's first occurrence get this far.
    const int first = first_key_line_.at(section_key + "\n" + Lower(line.name));
    if (first != line.number) {
      Problem(line.name + at + " again in [" + Section_Name(section) +
              "]: a run takes the first (line " + Decimal(first) + ")");
      // Leaves before the number is recorded, so that the gap check shows the line that a run
      // reads and not the repeat.
      return;
    }
    if (known->numbered) numbered[known->key][number] = line.number;
    if (Looks_Like_Comment(line.value)) {
      Problem(line.name + at + " holds what looks like a comment (\"; ...\"), which a run " +
              "reads as part of the value: a comment is a line of its own");
    }
    if (line.value_cut) {
      Problem(line.name + at + " is longer than 299 characters: a run takes its first 299");
    }
  }

  static bool Looks_Like_Comment(std::string_view value) {
    // A semicolon counts only at the start or after a blank: "5 ; note" looks like a comment,
    // "a;b" does not. Each semicolon is tried, so "a;b ;c" is caught at its second.
    for (size_t at = value.find(';'); at != std::string_view::npos; at = value.find(';', at + 1)) {
      if (at == 0 || value[at - 1] == ' ' || value[at - 1] == '\t') return true;
    }
    return false;
  }

  std::vector<std::string> Section_Names() const {
    std::vector<std::string> names;
    for (const Settings_Key& key : keys_) names.push_back(key.section);
    return names;
  }

  // The groups that ExtendedRules names, as the rules reader takes its items.
  std::set<int> Groups_Named() const {
    std::set<int> groups;
    if (!options_.EnableExtendedRules || options_.DisableINI) return groups;
    const std::string items = Read_Text_Setting(settings_path_, "General", EXTENDED_RULES_KEY);
    int number = -1;
    // A number is complete only when a character that is no digit follows, so a space is added to
    // close the last one: "3,12" gives 3 at the comma and 12 at the space. Between numbers
    // `number` is -1.
    for (char c : items + " ") {
      if (c >= '0' && c <= '9') {
        number = (number < 0 ? 0 : number * 10) + (c - '0');
      } else {
        if (number >= 0) groups.insert(number);
        number = -1;
      }
    }
    return groups;
  }

  void Check_Locations() {
    if (Names_No_Location(options_, settings_path_)) {
      Problem("no update location is set (-url, the registry's UpdateUrl or [UpdateServers] "
              "url1): a run would ask the built-in " + Redact_Url(locations_.MainUrl));
    }
    for (const std::string& server : servers_) {
      const std::string location = Normalized_Location(server);
      // Problems show this form of the location and not the raw one, which may carry a password.
      const std::string shown = Redact_Url(location);
      const int kind = Get_Url_Kind(location);
      if (kind == URL_PATH) {
        const std::string directory = To_System_Path(location);
        if (Target_Status_Of(directory).kind != PATH_DIRECTORY) {
          Problem("location " + shown + " is no directory: a run finds no list file there");
        } else if (File_Read_Error(directory + List_File_Name) != 0) {
          // List_File_Name is joined on without a separator, so this counts on `directory` ending
          // in a slash.
          Problem("location " + shown + " holds no readable " + List_File_Name);
        }
        continue;
      }
      Url_Parts parts;
      // Of a URL only the kind and the parts are examined here; whether the server answers is not
      // tried.
      if (kind != URL_HTTP && kind != URL_HTTPS && kind != URL_FTP) {
        Problem("location " + shown + " is not HTTP or FTP: a run ends there with 255");
      } else if (!Split_Url(location, parts)) {
        Problem("location " + shown + " cannot be parsed: a run ends there with 255");
      }
    }
  }

  void Check_Directory(const char* what, const std::string& dir, bool made_by_run) {
    // Slashes at the end are dropped, except for "/" itself. Otherwise the first step up from
    // "/a/b/" would give "/a/b", the same directory again.
    std::string system = To_System_Path(dir);
    while (system.size() > 1 && system.back() == '/') system.pop_back();
    const Path_Status status = Target_Status_Of(system);
    if (status.kind == PATH_DIRECTORY) {
      if (const int error = Directory_Write_Error(system); error != 0) {
        Problem(std::string(what) + " " + dir + " cannot be written (" +
                Reason(error) + ")");
      }
      return;
    }
    if (status.kind != PATH_ABSENT) {
      Problem(std::string(what) + " " + dir + " is " + Path_Kind_Words(status.kind) +
              ", not a directory");
      return;
    }
    // Missing: the run makes it, if the nearest directory above it can be written.
    std::string parent = system;
    // Climbs to the nearest path that exists: for "/srv/a/b" with only /srv there, it goes to
    // "/srv/a" and then "/srv". A relative name without a slash ends at "." and an absolute one at
    // "/"; both are one character long, which ends the loop.
    while (parent.size() > 1 && Target_Status_Of(parent).kind == PATH_ABSENT) {
      const size_t slash = parent.find_last_of('/');
      parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    }
    const int error = Directory_Write_Error(parent);
    if (!made_by_run) {
      Problem(std::string(what) + " " + dir + " does not exist");
    } else if (error != 0) {
      Problem(std::string(what) + " " + dir + " does not exist, and " + parent +
              " cannot be written to make it (" +
              Reason(error) + ")");
    }
  }

  void Check_Directories() {
    // The product directory is the one thing a run must find: one that is missing is most
    // often a typo, which a run would fill with every file of the set.
    Check_Directory("the product directory", locations_.BaseDir, false);
    // When both are the same directory, a second check would only report its problems twice.
    if (locations_.TempDir != locations_.BaseDir) {
      Check_Directory("the temporary directory", locations_.TempDir, true);
    }
    const std::string mirror = Mirror_Path(options_);
    // A missing mirror directory is a problem even when it could be made, unlike a missing
    // temporary one.
    if (!mirror.empty()) Check_Directory("the mirror directory", mirror, false);
  }

  void Check_Trust() {
    if (!options_.CaFile.empty()) {
      // Readability is tested first, so the two failures get different texts. The content is only
      // searched for the line that opens a PEM certificate; the certificate itself is not parsed.
      const std::string system = To_System_Path(options_.CaFile);
      if (const int error = File_Read_Error(system); error != 0) {
        Problem("CaFile " + options_.CaFile + " cannot be read (" +
                Reason(error) +
                "): every HTTPS location fails");
      } else if (Read_Small_File(options_.CaFile, CA_FILE_READ_MAX).find(
                     "-----BEGIN CERTIFICATE-----") == std::string::npos) {
        Problem("CaFile " + options_.CaFile +
                " holds no PEM certificate: every HTTPS location fails");
      }
    }
    if (!Wants_Signed_Sets(options_)) return;
    // Reads the remembered trust state through Signed_Sets, and only when signed sets are wanted.
    // A local file failure becomes a problem here; any other exception passes through to the
    // caller.
    try {
      Signed_Sets sets(options_, time(nullptr));
      sets.Read_State();
    } catch (const Local_File_Error& error) {
      Problem(std::string("the trust state: ") + error.what() + ": a run ends with 3");
    }
  }

  bool Shows(const Settings_Value& value) const {
    if (shown_.empty()) return true;
    for (const std::string& word : shown_) {
      const std::string name = Lower(word);
      // A section's name shows all of its values, a key's name that key in whatever section has
      // it.
      if (name == Lower(value.section) || name == Lower(value.key)) return true;
      // "url" and "Key" name every one of their list.
      for (const Settings_Key& key : keys_) {
        if (key.numbered && key.section == value.section && Lower(key.key) == name &&
            Number_After(value.key, key.key) > 0) {
          return true;
        }
      }
    }
    return false;
  }

  void Print_Configuration(std::ostream& out) {
    out << "; The configuration a run takes from the switches, the registry export file, the "
           "settings file and the defaults\n";
    out << "; settings file: " << To_System_Path(settings_path_)
        << (options_.DisableINI && settings_read_ ? " (not read: DisableINI)" : "") << '\n';
    for (const std::string& note : notes_) out << "; " << note << '\n';
    const std::vector<Settings_Value> values =
        Effective_Settings(options_, locations_, servers_, settings_path_);
    // A vector and not a set, so that the sections keep the order in which their first values
    // come.
    std::vector<std::string> sections;
    for (const Settings_Value& value : values) {
      if (std::find(sections.begin(), sections.end(), value.section) == sections.end()) {
        sections.push_back(value.section);
      }
    }
    for (const std::string& section : sections) {
      bool header = false;
      for (const Settings_Value& value : values) {
        if (value.section != section || !Shows(value)) continue;
        // Written only with the first value that is shown, so a section with nothing to show
        // leaves no empty header.
        if (!header) out << '[' << section << "]\n";
        header = true;
        out << value.key << '=' << value.value;
        const std::string line = Shown_Line(section, value.key);
        // With DisableINI, or after a refused value, the index may still know a line for the key,
        // but the value need not have come from it.
        if (!line.empty() && !settings_failed_ && !options_.DisableINI) {
          out << "  ; from the file" << line;
        }
        out << '\n';
      }
    }
    // Words that ask for certain keys or sections leave the rules out.
    if (!shown_.empty()) return;
    out << "; the rules, in order; the first whose mask matches a name decides:\n";
    for (const Rule& rule : rules_) {
      out << ";   " << rule.mask << ' ' << Mode_Words(rule.mode);
      // A limit of 0 is a limit and is printed; only a negative one means none.
      if (rule.max_size >= 0) out << ", up to " << rule.max_size << " bytes";
      out << '\n';
    }
  }

  static const char* Mode_Words(int32_t mode) {
    switch (mode) {
      // The mode is a set of two flags. With neither of them a rule keeps its files from being
      // fetched, which the default covers.
      case MODE_ADD | MODE_UPDATE:
        return "added and replaced";
      case MODE_ADD:
        return "added only";
      case MODE_UPDATE:
        return "replaced only";
      default:
        return "never fetched";
    }
  }

  int argc_;
  const char* const* argv_;
  // Stands before capture_, which takes its address: members are made in the order they are
  // declared.
  std::ostringstream captured_;
  Dual_Output capture_{&captured_, nullptr};
  Run_Options options_;
  Run_Locations locations_;
  std::string settings_path_;
  // Set from what List_Profile returns; while false, Check_Lines has nothing to go through.
  bool settings_read_ = false;
  bool settings_failed_ = false;
  std::vector<Profile_Line> lines_;
  // "section\nkey" in lower case: the line of the occurrence a run reads.
  std::map<std::string, int> first_key_line_;
  Server_List servers_;
  Rule_List rules_;
  const std::vector<Settings_Key> keys_ = Known_Settings_Keys();
  std::vector<std::string> shown_;  // the keys and sections the words ask to see; none: all
  // Printed with the configuration as remarks; unlike problems_, they do not change the result.
  std::vector<std::string> notes_;
  std::vector<std::string> problems_;
};

}  // namespace

int Run_Check(int argc, const char* const* argv, std::ostream& out) {
  // A new object for each call, so no finding carries over from an earlier one.
  Check check(argc, argv);
  return check.Run(out);
}
