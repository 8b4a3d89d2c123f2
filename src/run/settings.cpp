/*
 * Turns the switches' options, the registry and the settings file into what a run works with, and
 * describes the outcome again for a check. Settle_Locations comes first and fills the locations
 * from switches, registry and defaults; Read_Settings then lets the file override options and
 * directories, and Build_Server_List reads the numbered servers. The tables FLAG_KEYS and
 * ADDED_KEYS drive reading, listing, printing and checking alike. DisableINI is the state they
 * share: once it is set, Build_Server_List and Refused_Settings_Keys leave the file alone.
 */
#include "run/settings.h"

#include <variant>

#include "platform/file_info.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "run/program.h"
#include "select/rules.h"
#include "transfer/curl_options.h"
#include "transfer/url.h"
#include "trust/minisign.h"

namespace {

constexpr const char* SETTINGS_FILE_NAME = "Norvane.ini";
constexpr const char* REGISTRY_KEY =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings";
constexpr const char* REGISTRY_URL_VALUE = "UpdateUrl";
constexpr const char* GENERAL = "General";
// The top of int32_t, not of an unsigned type: values carry no sign in the file but are stored in
// signed fields.
constexpr int32_t HIGHEST_UNSIGNED = 2147483647;

// FLAG_TRUE_ENDS_READING marks a key that, when true, stops the reading right there, with no later
// key looked at.
enum Flag_Effect { FLAG_ONLY, FLAG_TRUE_ENDS_READING };

// Read_Settings, Known_Settings_Keys, Effective_Settings and Refused_Settings_Keys all walk the
// rows, so a flag added to the table reaches all four.
struct Flag_Key {
  const char* key;
  bool Run_Options::*field;
  Flag_Effect effect;
};

// The flag keys of [General], in the order in which they are read.
constexpr Flag_Key FLAG_KEYS[] = {
    {"DisableINI", &Run_Options::DisableINI, FLAG_TRUE_ENDS_READING},
    {"QuickUpdate", &Run_Options::QuickUpdate, FLAG_ONLY},
    {"PrintSize", &Run_Options::PrintSize, FLAG_ONLY},
    {"SaveList", &Run_Options::SaveList, FLAG_ONLY},
    {"AddOnly", &Run_Options::AddOnly, FLAG_ONLY},
    {"NoCheckCRC", &Run_Options::NoCheckCRC, FLAG_ONLY},
    {"SkipNonExists", &Run_Options::SkipNonExists, FLAG_ONLY},
    {"UpdateOther", &Run_Options::UpdateOther, FLAG_ONLY},
    {"DownloadNewOther", &Run_Options::DownloadNewOther, FLAG_ONLY},
    {"SkipTime", &Run_Options::SkipTime, FLAG_ONLY},
    {"EnableExtendedRules", &Run_Options::EnableExtendedRules, FLAG_ONLY},
};

// A key added since the original ones: where it is, and the field and reader it has. A flag or
// a number with a bad value ends the reading as the original keys do; an empty value, and an
// absent key, leave the field as the switches and defaults set it.
struct Number_Field {
  int32_t Run_Options::*field;
  // Both bounds are themselves allowed: with 1 and 16, a 0 or a 17 is a bad value.
  int32_t lowest;
  int32_t highest;
};
// A text whose form a later stage needs: a value that `valid` refuses is a bad value.
using Text_Check = bool (*)(std::string_view);
struct Checked_Text_Field {
  std::string Run_Options::*field;
  Text_Check valid;
};
// A text list is read from KEY1, KEY2 ... up to the first gap, as the servers are; with `valid`,
// each of them is checked.
struct Text_List_Field {
  std::vector<std::string> Run_Options::*field;
  Text_Check valid = nullptr;
};
using Added_Field = std::variant<bool Run_Options::*, Number_Field, std::string Run_Options::*,
                                 Checked_Text_Field, Text_List_Field>;

// The parsed key is thrown away. Only whether the text parses matters here, and the text itself is
// what the options keep.
bool Is_Public_Key(std::string_view text) {
  Minisign_Public_Key key;
  return Parse_Public_Key(text, key);
}

bool Is_Key_Id_List(std::string_view text) {
  std::vector<Key_Id> ids;
  return Parse_Key_Id_List(text, ids);
}

// For a list field `key` is only the stem, to which the readers add 1, 2 and so on.
struct Added_Key {
  const char* section;
  const char* key;
  Added_Field field;
};

// Read after the original keys, in this order.
const Added_Key ADDED_KEYS[] = {
    {GENERAL, "MirrorDir", &Run_Options::MirrorDir},
    {GENERAL, "MirrorGrace", Number_Field{&Run_Options::MirrorGrace, 0, HIGHEST_UNSIGNED}},
    {"Transfer", "KeepAlive", &Run_Options::KeepAlive},
    {"Transfer", "Transfers", Number_Field{&Run_Options::Transfers, 1, 16}},
    {"Transfer", "Resume", &Run_Options::Resume},
    {"Transfer", "Retries", Number_Field{&Run_Options::Retries, 0, 100}},
    {"Transfer", "RetryBudget", Number_Field{&Run_Options::RetryBudget, 0, 86400}},
    {"Transfer", "FileFailover", &Run_Options::FileFailover},
    {"Transfer", "RestartOnChange", &Run_Options::RestartOnChange},
    {"Transfer", "MinRate", Number_Field{&Run_Options::MinRate, 0, HIGHEST_UNSIGNED}},
    {"Transfer", "RunDeadline", Number_Field{&Run_Options::RunDeadline, 0, HIGHEST_UNSIGNED}},
    {"Trust", "CaFile", &Run_Options::CaFile},
    {"Trust", "PinnedKeys", Checked_Text_Field{&Run_Options::PinnedKeys, &Is_Key_Pin_List}},
    {"Trust", "Key", Text_List_Field{&Run_Options::Keys, &Is_Public_Key}},
    {"Trust", "Revoked", Checked_Text_Field{&Run_Options::Revoked, &Is_Key_Id_List}},
    {"Trust", "CheckExpiry", &Run_Options::CheckExpiry},
    {"Trust", "ManifestMax", Number_Field{&Run_Options::ManifestMax, 1, HIGHEST_UNSIGNED}},
};

bool Is_Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The presence test: the file must open for reading. A directory or a pipe in its place does
// not count as a settings file.
bool Settings_File_Opens(const std::string& settings_path) {
  const File_Descriptor file = Open_For_Reading(To_System_Path(settings_path), OPEN_NO_WAIT);
  File_Info info;
  // The kind is asked of the open descriptor, not of the path, so it describes the very file that
  // was opened.
  return file.Valid() && Info_Of(file.Get(), info) && info.Is_Regular();
}

// An empty path would come back as a lone backslash, so Read_Settings calls this only with a text
// that is not empty.
std::string With_Backslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

}  // namespace

// Returns the size of the text when nothing but blanks is left, which is how the readers below
// recognise an empty value. A negative position counts as 0.
int Skip_Blanks(std::string_view text, int position) {
  int size = static_cast<int>(text.size());
  if (position < 0) position = 0;
  while (position < size && Is_Blank(text[position])) ++position;
  return position < size ? position : size;
}

// Returns the position after the last digit, or -1 with `number` left at 0. Leading blanks are
// skipped, and the digits must end at a blank or at the end of the text: " 42" gives 42 and
// position 3, while "42x", "-5" and "" are refused.
int Parse_Unsigned(std::string_view text, int position, int32_t& number) {
  number = 0;
  int size = static_cast<int>(text.size());
  position = Skip_Blanks(text, position);
  int32_t value = 0;
  bool digits = false;
  while (position < size && text[position] >= '0' && text[position] <= '9') {
    // With 214748364 read so far, a 7 makes the limit below 214748364 and passes, giving
    // 2147483647; an 8 makes it 214748363, so the value is refused before the multiplication could
    // overflow.
    int32_t digit = text[position] - '0';
    // A wrapped value would silently change a setting; refuse it instead.
    if (value > (HIGHEST_UNSIGNED - digit) / 10) return -1;
    value = value * 10 + digit;
    digits = true;
    ++position;
  }
  if (!digits || (position < size && !Is_Blank(text[position]))) return -1;
  number = value;
  return position;
}

std::string Settings_File_Path() {
  std::string directory;
  // Without a current directory there is no settings file to read; "" opens nothing.
  if (!Current_Directory(directory)) return "";
  // Kept in the program's spelling, with a backslash; Settings_File_Opens and Shown_Settings_Path
  // convert it for the system.
  return directory + "\\" + SETTINGS_FILE_NAME;
}

namespace {
// Returns false only for a value that is not a number. A blank or absent key leaves `flag`
// untouched, any number but 0 sets it, and a 0 clears it even when a switch had set it.
bool Read_Flag(const std::string& settings_path, const char* section, const char* key,
               bool& flag) {
  std::string value = Get_Private_Profile_String(section, key, settings_path);
  if (Skip_Blanks(value, 0) == static_cast<int>(value.size())) return true;
  int32_t number = 0;
  if (Parse_Unsigned(value, 0, number) < 0) return false;
  flag = number != 0;
  return true;
}

// `number` is meaningful only with NUMBER_SUCCESS: an absent key sets it to 0, and a value out of
// range is left in it although the result is NUMBER_FAILURE.
Number_Result Read_Number(const std::string& settings_path, const char* section, const char* key,
                          int32_t& number, int32_t lowest, int32_t highest) {
  std::string value = Get_Private_Profile_String(section, key, settings_path);
  if (Skip_Blanks(value, 0) == static_cast<int>(value.size())) {
    number = 0;
    return NUMBER_ABSENT;
  }
  if (Parse_Unsigned(value, 0, number) < 0) return NUMBER_FAILURE;
  if (number < lowest || number > highest) return NUMBER_FAILURE;
  return NUMBER_SUCCESS;
}

// Reads one added key into `options`. Returns false on a bad value, with the key that holds it
// in `bad_key`.
bool Read_Added_Key(const std::string& settings_path, const Added_Key& row, Run_Options& options,
                    std::string& bad_key) {
  // Set up front so that each failure below names its key; only the list branch replaces it, with
  // the numbered name such as Key2. After a success it means nothing.
  bad_key = row.key;
  if (const auto* flag = std::get_if<bool Run_Options::*>(&row.field)) {
    return Read_Flag(settings_path, row.section, row.key, options.**flag);
  }
  if (const auto* number = std::get_if<Number_Field>(&row.field)) {
    // Read into a local because Read_Number zeroes its output for an absent key, which would
    // otherwise wipe a default such as the 600 of RetryBudget.
    int32_t value = 0;
    switch (Read_Number(settings_path, row.section, row.key, value, number->lowest,
                        number->highest)) {
      case NUMBER_FAILURE:
        return false;
      case NUMBER_SUCCESS:
        options.*number->field = value;
        break;
      case NUMBER_ABSENT:
        break;
    }
    return true;
  }
  if (const auto* text = std::get_if<std::string Run_Options::*>(&row.field)) {
    std::string value = Read_Text_Setting(settings_path, row.section, row.key);
    if (!value.empty()) options.**text = value;
    return true;
  }
  if (const auto* checked = std::get_if<Checked_Text_Field>(&row.field)) {
    std::string value = Read_Text_Setting(settings_path, row.section, row.key);
    if (value.empty()) return true;
    if (!checked->valid(value)) return false;
    options.*checked->field = value;
    return true;
  }
  // The last alternative is taken without a test, so a new kind of field needs its own branch
  // above, or std::get throws here.
  const auto& list = std::get<Text_List_Field>(row.field);
  std::vector<std::string> values;
  // The first empty number ends the list: with Key1 and Key3 set, only Key1 is read.
  for (int n = 1;; ++n) {
    const std::string key = row.key + Decimal(n);
    std::string value = Read_Text_Setting(settings_path, row.section, key);
    if (value.empty()) break;
    if (list.valid != nullptr && !list.valid(value)) {
      bad_key = key;
      return false;
    }
    values.push_back(value);
  }
  // The file's list replaces the field as a whole, and only after every entry has passed. Without
  // a first entry the field stays as it was.
  if (!values.empty()) options.*list.field = values;
  return true;
}
}  // namespace

bool Read_Flag_Setting(const std::string& settings_path, const char* key, bool& flag) {
  return Read_Flag(settings_path, GENERAL, key, flag);
}

Number_Result Read_Number_Setting(const std::string& settings_path, const char* key,
                                  int32_t& number, int32_t lowest, int32_t highest) {
  return Read_Number(settings_path, GENERAL, key, number, lowest, highest);
}

// Trimmed, so that a value of blanks alone is as good as absent to the callers, which test for
// empty.
std::string Read_Text_Setting(const std::string& settings_path, const std::string& section,
                              const std::string& key) {
  std::string value = Get_Private_Profile_String(section, key, settings_path);
  Trim(value);
  return value;
}

// Runs at the end of Settle_Locations for the switches and again at the end of Read_Settings for
// the file, so a SaveList=0 in the file can't undo what QuickUpdate or MirrorDir needs. Running it
// twice changes nothing more.
void Imply_Options(Run_Options& options) {
  if (options.QuickUpdate) {
    options.SaveList = true;
    options.SkipTime = false;
  }
  // A mirror is no location without its list file.
  if (!options.MirrorDir.empty()) options.SaveList = true;
}

std::string Registry_Update_Url() { return Read_Registry_String(REGISTRY_KEY, REGISTRY_URL_VALUE); }

// Expects `locations` as Settle_Locations left them. The first bad value ends the reading with the
// code of its message, and the options read before it stay changed.
int Read_Settings(Dual_Output& out, Run_Options& options, Run_Locations& locations,
                  const std::string& settings_path) {
  // A missing file is no error. It is recorded as DisableINI, so that later steps such as
  // Build_Server_List don't look for it either.
  if (!Settings_File_Opens(settings_path)) options.DisableINI = true;
  if (options.DisableINI) return 0;

  for (const Flag_Key& row : FLAG_KEYS) {
    // A reference to the field itself, so that an absent key keeps what the switches set.
    bool& flag = options.*row.field;
    if (!Read_Flag_Setting(settings_path, row.key, flag)) return Print_Unknown_Symbol(out, row.key);
    if (row.effect == FLAG_TRUE_ENDS_READING && flag) return 0;
  }

  int32_t agent = 0;
  switch (Read_Number_Setting(settings_path, "UserAgent", agent, 0, 7)) {
    case NUMBER_FAILURE:
      return Print_Unknown_Symbol(out, "UserAgent");
    case NUMBER_ABSENT:
      break;
    case NUMBER_SUCCESS:
      options.AgentChosen = true;
      // Values 1 to 7 pick a table entry; 0 means the text in UserAgentName, which must then not
      // be empty.
      if (agent != 0) {
        options.AgentText = User_Agent_Table[agent];
      } else {
        options.AgentText = Read_Text_Setting(settings_path, GENERAL, "UserAgentName");
        if (options.AgentText.empty()) return Print_Message(out, 6, 10);
      }
      break;
  }

  int32_t connection = 0;
  // Unlike the other numbers this key has to be there: NUMBER_ABSENT ends the reading just as a
  // bad value does.
  if (Read_Number_Setting(settings_path, "ConnectionType", connection, 0, 2) != NUMBER_SUCCESS) {
    return Print_Message(out, 11, 11);
  }
  options.ConnectionType = connection;

  // These three are assigned even when empty, unlike the directories below, so nothing the fields
  // held before survives.
  options.Proxy = Read_Text_Setting(settings_path, "Proxy", "Proxy");
  options.User = Read_Text_Setting(settings_path, "Proxy", "User");
  options.Password = Read_Text_Setting(settings_path, "Proxy", "Password");
  if (options.ConnectionType == 2 && options.Proxy.empty()) return Print_Message(out, 12, 12);

  std::string application_path = Read_Text_Setting(settings_path, GENERAL, "ApplicationPath");
  if (!application_path.empty()) {
    options.AppGiven = true;
    options.ApplicationPath = With_Backslash(application_path);
    // Stored in `locations` as well, since Settle_Locations has already copied the options there
    // and does not run again after the file is read.
    locations.BaseDir = options.ApplicationPath;
  }
  std::string temp_directory = Read_Text_Setting(settings_path, GENERAL, "TempDirectory");
  if (!temp_directory.empty()) {
    options.TempGiven = true;
    options.TempDirectory = With_Backslash(temp_directory);
    locations.TempDir = options.TempDirectory;
  }

  options.ExcludeExtensions = Read_Text_Setting(settings_path, GENERAL, "ExcludeExtensions");

  std::string bad_key;
  for (const Added_Key& row : ADDED_KEYS) {
    if (!Read_Added_Key(settings_path, row, options, bad_key)) {
      return Print_Unknown_Symbol(out, bad_key);
    }
  }
  // Needed again here, now that the file may have changed QuickUpdate, SkipTime, SaveList or
  // MirrorDir.
  Imply_Options(options);
  return 0;
}

// For the location each later source overrides the one before: the built-in URL, the registry,
// then -url. The servers of the settings file are not considered here; Build_Server_List puts them
// ahead of the result.
void Settle_Locations(Run_Options& options, Run_Locations& locations) {
  locations.BaseDir = options.AppGiven ? options.ApplicationPath : ".\\";
  locations.MainUrl = Default_Update_Url;
  std::string registry_url = Registry_Update_Url();
  if (!registry_url.empty()) locations.MainUrl = registry_url;
  if (options.UrlGiven) locations.MainUrl = options.UrlText;
  locations.TempDir = options.TempGiven ? options.TempDirectory : ".\\Kavrel32.tmp\\";
  if (!options.AgentChosen) options.AgentText = User_Agent_Table[1];

  Trim(locations.MainUrl);
  Trim(locations.BaseDir);
  Trim(locations.TempDir);
  if (Get_Url_Kind(locations.MainUrl) == -1) locations.MainUrl = "http://" + locations.MainUrl;
  Normalize_Url(locations.MainUrl);
  for (std::string* dir : {&locations.BaseDir, &locations.TempDir}) {
    if (dir->empty() || dir->back() != '\\') *dir += '\\';
  }
  Imply_Options(options);
}


// Wants the options as Read_Settings left them, with DisableINI set when there is no usable file.
// Looking at url1 alone is enough, because Build_Server_List stops at the first gap.
bool Names_No_Location(const Run_Options& options, const std::string& settings_path) {
  if (options.UrlGiven || !Registry_Update_Url().empty()) return false;
  return options.DisableINI || Read_Text_Setting(settings_path, "UpdateServers", "url1").empty();
}

// Falls back to the system spelling of the path when Real_Path fails, so a message can always name
// a place.
std::string Shown_Settings_Path(const std::string& settings_path) {
  std::string real;
  return Real_Path(To_System_Path(settings_path), real) ? real : To_System_Path(settings_path);
}

// `main_url` is a fallback, not a first entry: a url1 in the file is enough to leave it out. The
// list therefore has at least one server, and url1 with url3 but no url2 gives just url1.
Server_List Build_Server_List(const Run_Options& options, const std::string& main_url,
                              const std::string& settings_path) {
  Server_List servers;
  if (!options.DisableINI) {
    for (int n = 1;; ++n) {
      std::string server = Read_Text_Setting(settings_path, "UpdateServers", "url" + Decimal(n));
      if (server.empty()) break;
      servers.push_back(server);
    }
  }
  if (servers.empty()) servers.push_back(main_url);
  return servers;
}

namespace {

constexpr const char* PROXY = "Proxy";
constexpr const char* UPDATE_SERVERS = "UpdateServers";

std::string Flag_Text(bool flag) { return flag ? "1" : "0"; }

// The value of an added key's field, as the settings file writes it; each of a list's values.
std::vector<std::string> Added_Values(const Added_Field& field, const Run_Options& options) {
  // The branches mirror those of Read_Added_Key. Each kind but the list gives exactly one value,
  // even if it is empty, so Effective_Settings may call front() on it; a list can give none.
  if (const auto* flag = std::get_if<bool Run_Options::*>(&field)) {
    return {Flag_Text(options.**flag)};
  }
  if (const auto* number = std::get_if<Number_Field>(&field)) {
    return {Decimal(options.*number->field)};
  }
  if (const auto* text = std::get_if<std::string Run_Options::*>(&field)) {
    return {options.**text};
  }
  if (const auto* checked = std::get_if<Checked_Text_Field>(&field)) {
    return {options.*checked->field};
  }
  return options.*std::get<Text_List_Field>(field).field;
}

bool Is_Numbered(const Added_Field& field) {
  return std::holds_alternative<Text_List_Field>(field);
}

}  // namespace

// The third member marks a numbered key by its stem: "url" stands for url1, url2 and so on. The
// keys outside the two tables are spelled out by hand, so a new one has to be added here too.
std::vector<Settings_Key> Known_Settings_Keys() {
  std::vector<Settings_Key> keys;
  for (const Flag_Key& row : FLAG_KEYS) keys.push_back({GENERAL, row.key});
  for (const char* key : {"UserAgent", "UserAgentName", "ConnectionType"}) {
    keys.push_back({GENERAL, key});
  }
  for (const char* key : {"Proxy", "User", "Password"}) keys.push_back({PROXY, key});
  for (const char* key : {"ApplicationPath", "TempDirectory", "ExcludeExtensions"}) {
    keys.push_back({GENERAL, key});
  }
  keys.push_back({UPDATE_SERVERS, "url", true});
  keys.push_back({GENERAL, EXTENDED_RULES_KEY});
  keys.push_back({RULE_GROUP_SECTION, RULE_MAX_SIZE_KEY});
  keys.push_back({RULE_GROUP_SECTION, RULE_MASK_KEY, true});
  for (const Added_Key& row : ADDED_KEYS) {
    keys.push_back({row.section, row.key, Is_Numbered(row.field)});
  }
  return keys;
}

// Shows the state after Read_Settings and Build_Server_List, from the values in memory. Only the
// extended rules key is read from the file again.
std::vector<Settings_Value> Effective_Settings(const Run_Options& options,
                                              const Run_Locations& locations,
                                              const Server_List& servers,
                                              const std::string& settings_path) {
  std::vector<Settings_Value> values;
  for (const Flag_Key& row : FLAG_KEYS) {
    values.push_back({GENERAL, row.key, Flag_Text(options.*row.field)});
  }
  int agent = 0;
  // The options keep the agent's text and not its number, so the number is found by comparing. No
  // match leaves 0, the number of a text of one's own, which is then shown as UserAgentName.
  for (int n = 1; n <= 7; ++n) {
    if (options.AgentText == User_Agent_Table[n]) agent = n;
  }
  values.push_back({GENERAL, "UserAgent", Decimal(agent)});
  values.push_back({GENERAL, "UserAgentName", agent == 0 ? options.AgentText : ""});
  values.push_back({GENERAL, "ConnectionType", Decimal(options.ConnectionType)});
  // A proxy or server URL can carry a user name and password, so both kinds go through Redact_Url.
  values.push_back({PROXY, "Proxy", Redact_Url(options.Proxy)});
  values.push_back({PROXY, "User", options.User});
  // Never shown: the check's output may go anywhere.
  values.push_back({PROXY, "Password", options.Password.empty() ? "" : "***"});
  values.push_back({GENERAL, "ApplicationPath", locations.BaseDir});
  values.push_back({GENERAL, "TempDirectory", locations.TempDir});
  values.push_back({GENERAL, "ExcludeExtensions", options.ExcludeExtensions});
  // Numbered from 1 as in the file. When the file names no server, the fallback location appears
  // as url1.
  for (size_t n = 0; n < servers.size(); ++n) {
    values.push_back({UPDATE_SERVERS, "url" + Decimal(static_cast<long long>(n + 1)),
                      Redact_Url(servers[n])});
  }
  // The key counts only when extended rules are on and the file is in use; otherwise its value is
  // shown as empty.
  const bool extended = options.EnableExtendedRules && !options.DisableINI;
  values.push_back({GENERAL, EXTENDED_RULES_KEY,
                    extended ? Read_Text_Setting(settings_path, GENERAL, EXTENDED_RULES_KEY)
                             : std::string()});
  for (const Added_Key& row : ADDED_KEYS) {
    const std::vector<std::string> added = Added_Values(row.field, options);
    if (!Is_Numbered(row.field)) {
      values.push_back({row.section, row.key, added.front()});
      continue;
    }
    for (size_t n = 0; n < added.size(); ++n) {
      values.push_back({row.section, row.key + Decimal(static_cast<long long>(n + 1)), added[n]});
    }
  }
  return values;
}

// Repeats the tests of Read_Settings but goes on after a bad value, so that one check can list
// them all. Ranges and conditions must stay the same in both, or a check would disagree with the
// run.
std::vector<Settings_Key> Refused_Settings_Keys(const Run_Options& options,
                                                const std::string& settings_path) {
  std::vector<Settings_Key> refused;
  if (options.DisableINI || !Settings_File_Opens(settings_path)) return refused;
  // Read_Added_Key stores what it reads, so it gets a copy to write into; the copy is dropped at
  // the end.
  Run_Options scratch = options;
  for (const Flag_Key& row : FLAG_KEYS) {
    // Starts false for each row, so that an absent DisableINI can't pass for one that is set.
    bool flag = false;
    if (!Read_Flag_Setting(settings_path, row.key, flag)) {
      refused.push_back({GENERAL, row.key});
    } else if (row.effect == FLAG_TRUE_ENDS_READING && flag) {
      return refused;
    }
  }
  int32_t number = 0;
  const Number_Result agent = Read_Number_Setting(settings_path, "UserAgent", number, 0, 7);
  if (agent == NUMBER_FAILURE) refused.push_back({GENERAL, "UserAgent"});
  // The result is tested along with the number because an absent UserAgent also leaves 0, and then
  // no UserAgentName is needed.
  if (agent == NUMBER_SUCCESS && number == 0 &&
      Read_Text_Setting(settings_path, GENERAL, "UserAgentName").empty()) {
    refused.push_back({GENERAL, "UserAgentName"});
  }
  // An absent ConnectionType is listed too, as Read_Settings refuses it. The proxy is looked at
  // only once the number is known to be good.
  if (Read_Number_Setting(settings_path, "ConnectionType", number, 0, 2) != NUMBER_SUCCESS) {
    refused.push_back({GENERAL, "ConnectionType"});
  } else if (number == 2 && Read_Text_Setting(settings_path, PROXY, "Proxy").empty()) {
    refused.push_back({PROXY, "Proxy"});
  }
  std::string bad_key;
  for (const Added_Key& row : ADDED_KEYS) {
    // A list stops at its first bad entry: with Key2 and Key3 both bad, only Key2 is listed.
    if (!Read_Added_Key(settings_path, row, scratch, bad_key)) {
      refused.push_back({row.section, bad_key});
    }
  }
  return refused;
}
