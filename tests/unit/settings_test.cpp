/*
 * Feeds small settings files to the reader and checks four results: the return code, the text on
 * console and log, the options, and the locations. Run_Settings does this for one file and hands
 * everything back in a Settings_Run, starting from options as the command-line switches would
 * leave them, so a test can tell a value taken from the file from one left alone. The codes
 * expected are 0 for success, 10 for a bad value, 11 for a bad or absent ConnectionType and 12 for
 * an empty proxy. The later tests call the server list, the registry lookup and the two listings
 * of keys directly, on files or paths of their own.
 */
#include "run/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_dir.h"
#include "select/rules.h"
#include "transfer/url.h"

namespace {

// Compared byte for byte with the output, spelling included. The name of the refused key and a
// newline follow it.
const std::string UNKNOW = "Error: unknow symbol in parameter ";

// What one reading left behind. It is filled after a failed reading too, so tests can check which
// options were set before the error.
struct Settings_Run {
  int code = 0;
  std::string console;
  std::string log;
  Run_Options options;
  Run_Locations locations;
};

// Runs Read_Settings over a settings file with `content`, starting from `options`.
Settings_Run Run_Settings(const std::string& content, Run_Options options = {}) {
  // The directory lives only as long as this call, so everything a test needs is copied into `run`
  // before the return.
  Test_Dir dir;
  dir.Write("Norvane.ini", content);
  std::ostringstream console;
  std::ostringstream log;
  // Console and log get separate streams, which lets tests check that an error reaches both with
  // the same text.
  Dual_Output out(&console, &log);
  Settings_Run run;
  // Known starting locations: a test that finds BaseDir or TempDir still holding them knows that
  // the file did not replace them.
  run.locations = {".\\", ".\\Kavrel32.tmp\\", "http://main/"};
  // The name is joined with a backslash although Test_Dir wrote the file with a slash, so the
  // reader has to accept that separator. If it did not, the file would count as missing, and a
  // missing file gives code 0 with DisableINI set.
  run.code = Read_Settings(out, options, run.locations, dir.Path() + "\\Norvane.ini");
  run.console = console.str();
  run.log = log.str();
  // `options` is this function's own copy, changed in place by the reading. The caller's object
  // stays as it was and can serve for the next case.
  run.options = options;
  return run;
}

// Puts `lines` into a [General] section that is otherwise acceptable: without ConnectionType the
// reading would end with code 11 and hide what the test is about. The text ends with a newline, so
// a caller can append further sections.
std::string General(const std::string& lines) {
  return "[General]\n" + lines + "\nConnectionType=1\n";
}

// The result is an index into the text, not a count of blanks: "a  b" from 1 gives 3. Blanks are
// space, tab, CR and LF; vertical tab and form feed are not. A start beyond the end comes back as
// the length, so "ab" from 5 gives 2.
TEST(Skip_Blanks, StopsAtTheFirstCharacterThatIsNoBlank) {
  const struct {
    const char* text;
    int position;
    int expected;
  } cases[] = {
      {"", 0, 0},     {"abc", 0, 0},  {" \t\r\nx", 0, 4}, {"   ", 0, 3},
      {"a  b", 1, 3}, {"\v x", 0, 0}, {"\f", 0, 0},       {"ab", 5, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Skip_Blanks(c.text, c.position), c.expected) << '"' << c.text << '"';
  }
}

// The result is the position just after the last digit, or -1 when there is no usable number. In "
// 12  x" it is 4, two blanks plus two digits, and the x does not matter because a blank ends the
// number; in "12x" it does, and the text is refused. Signs are refused, but "+4 x" read from
// position 1 starts at the digit. 4294967297 must fail too: wrapped to 32 bits it would pass for
// 1.
TEST(Parse_Unsigned, ReadsDigitsUpToABlankOrTheEnd) {
  const struct {
    const char* text;
    int position;
    int expected;
    int32_t number;
  } cases[] = {
      {"12", 0, 2, 12},
      {"  12  x", 0, 4, 12},
      {"\t\r\n5", 0, 4, 5},
      {"007", 0, 3, 7},
      {"0", 0, 1, 0},
      {"+4 x", 1, 2, 4},
      {"2147483647", 0, 10, 2147483647},
      {"", 0, -1, 0},
      {"   ", 0, -1, 0},
      {"12x", 0, -1, 0},
      {"+1", 0, -1, 0},
      {"-1", 0, -1, 0},
      {"1.5", 0, -1, 0},
      {"0x1", 0, -1, 0},
      {"5\v", 0, -1, 0},
      {"yes", 0, -1, 0},
      {"2147483648", 0, -1, 0},
      {"99999999999", 0, -1, 0},
      {"4294967297", 0, -1, 0},
  };
  for (const auto& c : cases) {
    // No case expects 99, so the check of `number` also proves that a failed parse writes 0
    // instead of leaving the variable alone.
    int32_t number = 99;
    EXPECT_EQ(Parse_Unsigned(c.text, c.position, number), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(number, c.number) << '"' << c.text << '"';
  }
}

// A flag is on for any number but zero, and the text after a blank is ignored: "1 junk" is on, "0
// 1" is off. 4294967296 is the case to watch, as it would wrap to 0 in 32 bits and silently switch
// the flag off.
TEST(Read_Settings, FlagValuesFollowTheNumberRulesAndWinOverTheSwitches) {
  const struct {
    const char* value;
    std::optional<bool> result;  // none: the run ends with code 10
  } cases[] = {
      {"1", true},           {"2", true},  {"10", true},       {"1 junk", true},
      {" 2147483647", true}, {"0", false}, {"00", false},      {"0 1", false},
      {"yes", {}},           {"-1", {}},   {"+1", {}},         {"1.5", {}},
      {"0x1", {}},           {"1x", {}},   {"2147483648", {}}, {"4294967296", {}},
  };
  for (const auto& c : cases) {
    // Both starting values are needed: with one alone, a flag the reader never touched could pass
    // for one it had set.
    for (bool switched : {false, true}) {
      Run_Options options;
      options.PrintSize = switched;
      Settings_Run run = Run_Settings(General(std::string("PrintSize=") + c.value), options);
      if (c.result) {
        EXPECT_EQ(run.code, 0) << c.value;
        EXPECT_EQ(run.options.PrintSize, *c.result) << c.value;
        EXPECT_EQ(run.console, "") << c.value;
      } else {
        EXPECT_EQ(run.code, 10) << c.value;
        EXPECT_EQ(run.console, UNKNOW + "PrintSize\n") << c.value;
        EXPECT_EQ(run.log, run.console);
        // A refused value changes nothing, so the switch's value is still there after the error.
        EXPECT_EQ(run.options.PrintSize, switched) << c.value;
      }
    }
  }
}

// No value is not the same as 0. An empty value, blanks, a pair of quotes and an absent key all
// keep what the switch gave, whether on or off.
TEST(Read_Settings, EmptyFlagValueLeavesTheSwitch) {
  for (bool switched : {false, true}) {
    Run_Options options;
    options.SaveList = switched;
    for (const char* line : {"SaveList=", "SaveList=   ", "SaveList=\"\"", "Other=1"}) {
      Settings_Run run = Run_Settings(General(line), options);
      EXPECT_EQ(run.code, 0) << line;
      EXPECT_EQ(run.options.SaveList, switched) << line;
    }
  }
}

// Member pointers let one loop check that each key sets and clears its own field and is the one
// named in the error. A new flag key needs a row here.
TEST(Read_Settings, EachFlagKeyReachesItsFieldAndNamesItselfWhenBad) {
  const struct {
    const char* key;
    bool Run_Options::*field;
  } keys[] = {
      {"QuickUpdate", &Run_Options::QuickUpdate},
      {"PrintSize", &Run_Options::PrintSize},
      {"SaveList", &Run_Options::SaveList},
      {"AddOnly", &Run_Options::AddOnly},
      {"NoCheckCRC", &Run_Options::NoCheckCRC},
      {"SkipNonExists", &Run_Options::SkipNonExists},
      {"UpdateOther", &Run_Options::UpdateOther},
      {"DownloadNewOther", &Run_Options::DownloadNewOther},
      {"SkipTime", &Run_Options::SkipTime},
      {"EnableExtendedRules", &Run_Options::EnableExtendedRules},
  };
  for (const auto& k : keys) {
    Settings_Run set = Run_Settings(General(std::string(k.key) + "=1"));
    EXPECT_EQ(set.code, 0) << k.key;
    EXPECT_TRUE(set.options.*k.field) << k.key;
    Run_Options switched;
    // Starting from true proves that the false below comes from the file and not from the default.
    switched.*k.field = true;
    Settings_Run cleared = Run_Settings(General(std::string(k.key) + "=0"), switched);
    EXPECT_EQ(cleared.code, 0) << k.key;
    // QuickUpdate=0 leaves SkipTime and SaveList alone, so the field itself is what is checked.
    EXPECT_FALSE(cleared.options.*k.field) << k.key;
    Settings_Run bad = Run_Settings(General(std::string(k.key) + "=yes"));
    EXPECT_EQ(bad.code, 10) << k.key;
    EXPECT_EQ(bad.console, UNKNOW + k.key + "\n");
  }
  // DisableINI cannot join the table: with the field already true nothing of the file is read, so
  // "DisableINI=0" could not clear it.
  Settings_Run bad = Run_Settings(General("DisableINI=x"));
  EXPECT_EQ(bad.code, 10);
  EXPECT_EQ(bad.console, UNKNOW + "DisableINI\n");
}

// The file has two bad values and no ConnectionType, yet only PrintSize is reported and the code
// is 10, not 11. What was read before the error stays set; what comes after it is not reached.
TEST(Read_Settings, FirstErrorEndsTheReading) {
  Run_Options options;
  options.ExcludeExtensions = "dll";
  Settings_Run run =
      Run_Settings("[General]\nQuickUpdate=1\nPrintSize=bad\nSaveList=bad\nAddOnly=1\n", options);
  EXPECT_EQ(run.code, 10);
  EXPECT_EQ(run.console, UNKNOW + "PrintSize\n");
  EXPECT_TRUE(run.options.QuickUpdate);
  EXPECT_FALSE(run.options.AddOnly);
  // In a complete reading QuickUpdate=1 turns SaveList on. That it is off here shows that this
  // happens after the flags are read, not as soon as QuickUpdate is seen.
  EXPECT_FALSE(run.options.SaveList);
  // A complete reading would have replaced this even though the file has no such key, so the old
  // value shows that the reading stopped earlier.
  EXPECT_EQ(run.options.ExcludeExtensions, "dll");
}

// Numbers such as 1, 3 and 7 pick that entry of User_Agent_Table, 0 takes UserAgentName with its
// outer blanks removed, and 8 is already out of range. For 0 without a name the run ends with code
// 10, but by then AgentChosen is true and the text is empty, so the switch's agent is gone. The
// other errors leave both fields alone.
TEST(Read_Settings, UserAgentPicksATableEntryOrTheName) {
  const struct {
    const char* lines;
    int code;
    std::string console;
    bool chosen;
    std::string agent;
  } cases[] = {
      {"", 0, "", false, "switch agent"},
      {"UserAgent=", 0, "", false, "switch agent"},
      {"UserAgent=3", 0, "", true, User_Agent_Table[3]},
      {"UserAgent= 7 more", 0, "", true, User_Agent_Table[7]},
      {"UserAgent=1", 0, "", true, User_Agent_Table[1]},
      {"UserAgent=0\nUserAgentName=  my agent/1.0  ", 0, "", true, "my agent/1.0"},
      {"UserAgent=8", 10, UNKNOW + "UserAgent\n", false, "switch agent"},
      {"UserAgent=-1", 10, UNKNOW + "UserAgent\n", false, "switch agent"},
      {"UserAgent=x", 10, UNKNOW + "UserAgent\n", false, "switch agent"},
      {"UserAgent=2147483648", 10, UNKNOW + "UserAgent\n", false, "switch agent"},
      {"UserAgent=0", 10, "Error: empty user agent name not allowed\n", true, ""},
      {"UserAgent=0\nUserAgentName=  ", 10, "Error: empty user agent name not allowed\n", true, ""},
  };
  for (const auto& c : cases) {
    Run_Options options;
    // A preset text tells an agent that was left alone from one that was set to nothing.
    options.AgentText = "switch agent";
    Settings_Run run = Run_Settings(General(c.lines), options);
    EXPECT_EQ(run.code, c.code) << c.lines;
    EXPECT_EQ(run.console, c.console) << c.lines;
    EXPECT_EQ(run.options.AgentChosen, c.chosen) << c.lines;
    EXPECT_EQ(run.options.AgentText, c.agent) << c.lines;
  }
}

// A bad ConnectionType has its own message and code 11, not the code 10 of other keys, and the
// type keeps its default of 1. 4294967296 must be refused, as it would wrap to the valid 0. Type 2
// also needs a proxy, which counts only in the [Proxy] section; when it is absent, the code is 12
// and the type has already been stored as 2.
TEST(Read_Settings, ConnectionTypeIsRequiredAndTheProxyWithType2) {
  const std::string wrong_id = "Error: wrong id of connections\n";
  const std::string empty_proxy = "Error: empty proxy not allowed\n";
  const struct {
    std::string content;
    int code;
    std::string console;
    int32_t type;
  } cases[] = {
      {"[General]\n", 11, wrong_id, 1},
      {"", 11, wrong_id, 1},
      {"[General]\nConnectionType=\n", 11, wrong_id, 1},
      {"[General]\nConnectionType=3\n", 11, wrong_id, 1},
      {"[General]\nConnectionType=-1\n", 11, wrong_id, 1},
      {"[General]\nConnectionType=one\n", 11, wrong_id, 1},
      {"[General]\nConnectionType=4294967296\n", 11, wrong_id, 1},
      {"[Proxy]\nConnectionType=0\n", 11, wrong_id, 1},
      {"[General]\nConnectionType=0\n", 0, "", 0},
      {"[General]\nConnectionType=1\n", 0, "", 1},
      {"[General]\nConnectionType=2\n", 12, empty_proxy, 2},
      {"[General]\nConnectionType=2\n[Proxy]\nProxy=  \n", 12, empty_proxy, 2},
      {"[General]\nConnectionType=2\n[Proxy]\nProxy=proxy:3128\n", 0, "", 2},
      {"[General]\nConnectionType=2\nProxy=proxy:3128\n", 12, empty_proxy, 2},
  };
  for (const auto& c : cases) {
    Settings_Run run = Run_Settings(c.content);
    EXPECT_EQ(run.code, c.code) << c.content;
    EXPECT_EQ(run.console, c.console) << c.content;
    EXPECT_EQ(run.log, c.console) << c.content;
    EXPECT_EQ(run.options.ConnectionType, c.type) << c.content;
  }
}

// Blanks around a value are dropped, but those inside it stay, as in the password "p w".
TEST(Read_Settings, ReadsTheProxySection) {
  Settings_Run run = Run_Settings(
      "[General]\nConnectionType=2\n[Proxy]\nProxy= host:8080 \nUser=u\nPassword=p w\n");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.options.Proxy, "host:8080");
  EXPECT_EQ(run.options.User, "u");
  EXPECT_EQ(run.options.Password, "p w");
}

// The file lacks ConnectionType, so code 0 instead of 11 shows that the reading really ends at
// DisableINI=1. The flags after it stay off, and ExcludeExtensions is not replaced.
TEST(Read_Settings, DisableIniStopsTheReading) {
  Run_Options options;
  options.ExcludeExtensions = "dll";
  Settings_Run run =
      Run_Settings("[General]\nDisableINI=1\nPrintSize=1\nEnableExtendedRules=1\n", options);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.console, "");
  EXPECT_TRUE(run.options.DisableINI);
  EXPECT_FALSE(run.options.PrintSize);
  EXPECT_FALSE(run.options.EnableExtendedRules);
  EXPECT_EQ(run.options.ExcludeExtensions, "dll");

  // DisableINI=0 reads on, and then ConnectionType is required.
  EXPECT_EQ(Run_Settings("[General]\nDisableINI=0\n").code, 11);
}

// Both the bad PrintSize and the absent ConnectionType would be errors if the file were read, so
// code 0 proves that it was not.
TEST(Read_Settings, SkipIniSwitchReadsNothing) {
  Run_Options options;
  options.DisableINI = true;
  Settings_Run run = Run_Settings("[General]\nPrintSize=yes\n", options);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.console, "");
  EXPECT_FALSE(run.options.PrintSize);
}

// An absent file, a directory and an empty path are treated alike: no error and no message, but
// DisableINI becomes true. Build_Server_List then gives the main URL alone for these options.
TEST(Read_Settings, MissingSettingsFileCountsAsDisabled) {
  Test_Dir dir;
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  for (std::string path : {dir.Path() + "\\Norvane.ini", dir.Path(), std::string()}) {
    Run_Options options;
    Run_Locations locations;
    EXPECT_EQ(Read_Settings(out, options, locations, path), 0) << path;
    EXPECT_TRUE(options.DisableINI) << path;
  }
  EXPECT_EQ(console.str(), "");
}

// QuickUpdate=1 overrides the file's own keys: SaveList=0 ends up on and SkipTime=1 ends up off.
TEST(Read_Settings, QuickUpdateForcesSaveListAndTime) {
  Settings_Run run = Run_Settings(General("QuickUpdate=1\nSkipTime=1\nSaveList=0"));
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(run.options.QuickUpdate);
  EXPECT_TRUE(run.options.SaveList);
  EXPECT_FALSE(run.options.SkipTime);

  // The rule works one way only: QuickUpdate=0 neither clears SkipTime nor turns SaveList on.
  Run_Options switched;
  switched.SkipTime = true;
  Settings_Run off = Run_Settings(General("QuickUpdate=0"), switched);
  EXPECT_TRUE(off.options.SkipTime);
  EXPECT_FALSE(off.options.SaveList);
}

// The value is trimmed first and gets a backslash only if it does not end in one: " C:\Product "
// becomes "C:\Product\", while "D:\tmp\" stays as it is. The result goes to both the option and
// the matching location, and the Given flag records that there was one.
TEST(Read_Settings, DirectoriesGetTheirBackslash) {
  Settings_Run run =
      Run_Settings(General("ApplicationPath= C:\\Product \nTempDirectory=D:\\tmp\\"));
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(run.options.AppGiven);
  EXPECT_EQ(run.options.ApplicationPath, "C:\\Product\\");
  EXPECT_EQ(run.locations.BaseDir, "C:\\Product\\");
  EXPECT_TRUE(run.options.TempGiven);
  EXPECT_EQ(run.options.TempDirectory, "D:\\tmp\\");
  EXPECT_EQ(run.locations.TempDir, "D:\\tmp\\");

  Run_Options switched;
  switched.AppGiven = true;
  switched.ApplicationPath = "/opt/av";
  // Empty values leave options and locations alone. The path from the switch is not copied to
  // BaseDir here either, and gets no backslash.
  Settings_Run empty = Run_Settings(General("ApplicationPath=\nTempDirectory=  "), switched);
  EXPECT_EQ(empty.options.ApplicationPath, "/opt/av");
  EXPECT_EQ(empty.locations.BaseDir, ".\\");
  EXPECT_FALSE(empty.options.TempGiven);
  EXPECT_EQ(empty.locations.TempDir, ".\\Kavrel32.tmp\\");
}

// Unlike the other keys, this one does not fall back to the switch: when it is absent or empty,
// the switch's list is cleared.
TEST(Read_Settings, ExcludeExtensionsIsAlwaysReplaced) {
  const struct {
    const char* lines;
    const char* expected;
  } cases[] = {{"", ""}, {"ExcludeExtensions=", ""}, {"ExcludeExtensions= exe ", "exe"}};
  for (const auto& c : cases) {
    Run_Options options;
    options.ExcludeExtensions = "dllvdb";
    // PrintSize is absent from the file as well and keeps its value, which shows that the clearing
    // is limited to ExcludeExtensions.
    options.PrintSize = true;
    Settings_Run run = Run_Settings(General(c.lines), options);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.options.ExcludeExtensions, c.expected) << c.lines;
    EXPECT_TRUE(run.options.PrintSize);
  }
}

TEST(Read_Settings, JunkAndHugeLinesDoNotHurt) {
  std::string junk;
  // A fixed seed gives the same junk in every run, so a failure can be repeated. The arithmetic is
  // unsigned and may wrap.
  uint32_t state = 7;
  for (int i = 0; i < 100000; ++i) {
    state = state * 1103515245u + 12345u;
    junk += static_cast<char>(state >> 24);
  }
  const std::string mega(1 << 20, '1');
  // Finding the bad PrintSize proves that the [General] section is still recognised after the
  // junk; the newline before it keeps the header on a line of its own.
  Settings_Run run = Run_Settings(junk + "\n[General]\nPrintSize=" + mega +
                                  "\nSaveList=" + std::string(1 << 20, ' ') + "1\n" + junk);
  // The cut value is 299 digits, far above the largest number.
  EXPECT_EQ(run.code, 10);
  EXPECT_EQ(run.console, UNKNOW + "PrintSize\n");
  // Without a usable section the file acts like an empty one: ConnectionType is not found.
  Settings_Run only_junk = Run_Settings(junk);
  EXPECT_EQ(only_junk.code, 11);
}

// Two keys in the form the reader accepts; shorter texts such as "RWQ1" are refused.
const std::string KEY_1 = "RWSf8GKv8bPQiZGbg/ro0hg0rirkhGGii97nyv0fKcF6Ulkffy6oj+p7";
const std::string KEY_2 = "RWQRqxvF1iVZMYpl63oBVb5tfN5acBhBh9DH5C97mu1TDB7uNFeNhhhi";
// Two pins joined by a semicolon, with none at the end. The first takes 52 characters, 8 of prefix
// and 44 of base64, so the semicolon is at index 52; the test of bad values cuts the text there.
const std::string PINS =
    "sha256//aFDRCNmJLiTIS+G8Zm7xLHCeIY4SVQHFCir4E9/+dE0=;"
    "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The first file shows the defaults. The second gives each of those options a different value, so
// a key that is not read, or lands in the wrong field, shows.
TEST(Read_Settings, AddedKeysReachTheirFieldsAndKeepTheirDefaultsWhenAbsent) {
  Settings_Run none = Run_Settings(General(""));
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.options.KeepAlive);
  EXPECT_EQ(none.options.Transfers, 1);
  EXPECT_EQ(none.options.Retries, 0);
  EXPECT_TRUE(none.options.CheckExpiry);
  EXPECT_TRUE(none.options.Keys.empty());
  EXPECT_EQ(none.options.MirrorDir, "");
  EXPECT_TRUE(none.options.RestartOnChange);

  Settings_Run all = Run_Settings(
      General("MirrorDir= /srv/mirror ") +
      "[Transfer]\nKeepAlive=0\nTransfers=8\nResume=1\nRetries=3\nFileFailover=1\n"
      "RestartOnChange=0\n"
      "[Trust]\nCaFile=/etc/ca.pem\nPinnedKeys=" + PINS + "\nKey1=" + KEY_1 + "\nKey2=" + KEY_2 +
      "\nKey4=RWQ4\nRevoked=1A2B, 3c\nCheckExpiry=0\nManifestMax=1000\n");
  EXPECT_EQ(all.code, 0) << all.console;
  // Trimmed like ApplicationPath, but no backslash is added.
  EXPECT_EQ(all.options.MirrorDir, "/srv/mirror");
  EXPECT_FALSE(all.options.KeepAlive);
  EXPECT_EQ(all.options.Transfers, 8);
  EXPECT_TRUE(all.options.Resume);
  EXPECT_EQ(all.options.Retries, 3);
  EXPECT_TRUE(all.options.FileFailover);
  EXPECT_FALSE(all.options.RestartOnChange);
  EXPECT_EQ(all.options.CaFile, "/etc/ca.pem");
  EXPECT_EQ(all.options.PinnedKeys, PINS);
  // Keys are read up to the first gap; Key4 is not even looked at.
  EXPECT_EQ(all.options.Keys, (std::vector<std::string>{KEY_1, KEY_2}));
  // The list is checked during the reading but stored as written, with the blank after the comma
  // and the mixed case.
  EXPECT_EQ(all.options.Revoked, "1A2B, 3c");
  EXPECT_FALSE(all.options.CheckExpiry);
  EXPECT_EQ(all.options.ManifestMax, 1000);

  // A switch's value stands when the key is empty.
  Run_Options switched;
  switched.MirrorDir = "/from/switch";
  EXPECT_EQ(Run_Settings(General("MirrorDir="), switched).options.MirrorDir, "/from/switch");
}

// Each line holds one value that must be refused under its own key name; when Key1 is good and
// Key2 is not, the name is Key2. Neither 0 nor 17 is allowed for Transfers. The last two pin lists
// fail only for their separators: one ends in a semicolon, the other has a blank after it.
TEST(Read_Settings, AddedKeysWithBadValuesNameThemselves) {
  const struct {
    const char* section;
    std::string line;
    const char* key;
  } cases[] = {
      {"Transfer", "KeepAlive=yes", "KeepAlive"},   {"Transfer", "Transfers=0", "Transfers"},
      {"Transfer", "Transfers=17", "Transfers"},    {"Transfer", "Retries=-1", "Retries"},
      {"Transfer", "Resume=on", "Resume"},          {"Trust", "CheckExpiry=no", "CheckExpiry"},
      {"Trust", "ManifestMax=0", "ManifestMax"},    {"Trust", "ManifestMax=1e6", "ManifestMax"},
      // What a later stage could not use: a key that is none, a key id list with an empty
      // item, pins that libcurl would take for a file name.
      {"Trust", "Key1=RWQ1", "Key1"},
      {"Trust", ("Key1=" + KEY_1 + "\nKey2=untrusted comment: x"), "Key2"},
      {"Trust", "Revoked=1A2B,,3C", "Revoked"},
      {"Trust", "Revoked=1A2B 3C", "Revoked"},
      {"Trust", "PinnedKeys=/etc/ssl/pin.der", "PinnedKeys"},
      {"Trust", "PinnedKeys=sha256//abc=", "PinnedKeys"},
      {"Trust", ("PinnedKeys=" + PINS + ";"), "PinnedKeys"},
      {"Trust", ("PinnedKeys=" + PINS.substr(0, 52) + "; " + PINS.substr(53)),
       "PinnedKeys"},
  };
  for (const auto& c : cases) {
    // The [General] part is valid, so the only thing left to refuse is the line under test.
    Settings_Run run = Run_Settings(General("") + "[" + c.section + "]\n" + c.line + "\n");
    EXPECT_EQ(run.code, 10) << c.line;
    EXPECT_EQ(run.console, UNKNOW + c.key + "\n") << c.line;
  }
  // Nothing of the file is read when it is disabled, the added keys included.
  Settings_Run off = Run_Settings("[General]\nDisableINI=1\n[Transfer]\nTransfers=99\n");
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.options.Transfers, 1);
}

// The list follows the numbers, not the order of lines, and starts at url1; url0 is not looked at.
// An empty value is a gap like an absent key, so "url1=" ends the list at once even if url2 is
// there. The main URL is used only when the list would be empty; it is not appended to the others.
TEST(Build_Server_List, TakesUrlKeysUpToTheFirstGap) {
  const struct {
    std::string content;
    Server_List expected;
  } cases[] = {
      {"[UpdateServers]\nurl1=http://a/\nurl2= /srv/b \n", {"http://a/", "/srv/b"}},
      {"[UpdateServers]\nurl2=http://b/\nurl1=http://a/\n", {"http://a/", "http://b/"}},
      {"[UpdateServers]\nurl1=http://a/\nurl3=http://c/\n", {"http://a/"}},
      {"[UpdateServers]\nurl1=\nurl2=http://b/\n", {"http://main/"}},
      {"[UpdateServers]\nurl0=http://z/\n", {"http://main/"}},
      {"[General]\nurl1=http://a/\n", {"http://main/"}},
      {"", {"http://main/"}},
  };
  Test_Dir dir;
  std::string path = dir.Path() + "\\Norvane.ini";
  for (const auto& c : cases) {
    // The same path gets new content in each case, so Build_Server_List has to read the file again
    // at every call.
    dir.Write("Norvane.ini", c.content);
    EXPECT_EQ(Build_Server_List(Run_Options{}, "http://main/", path), c.expected) << c.content;
  }
}

// The file does hold a usable url1, so getting the main URL proves that the switch was obeyed.
TEST(Build_Server_List, DisabledSettingsGiveTheMainUrlAlone) {
  Test_Dir dir;
  dir.Write("Norvane.ini", "[UpdateServers]\nurl1=http://a/\n");
  Run_Options options;
  options.DisableINI = true;
  EXPECT_EQ(Build_Server_List(options, "http://main/", dir.Path() + "\\Norvane.ini"),
            Server_List{"http://main/"});
}

// Only the separator before the file name is a backslash; the directory stays as the system
// reports it.
TEST(Settings_File_Path, IsInTheCurrentDirectory) {
  std::error_code error;
  std::string here = std::filesystem::current_path(error).string();
  ASSERT_FALSE(error);
  EXPECT_EQ(Settings_File_Path(), here + "\\Norvane.ini");
}

// NORVANE_REGISTRY names an exported registry file, and the URL is taken from the product's
// Settings key in it.
TEST(Registry_Update_Url, ReadsTheProductKey) {
  Test_Dir dir;
  std::string path = dir.Write(
      "export.reg",
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings]\r\n"
      "\"UpdateUrl\"=\"http://mirror.example/av/\"\r\n");
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. It is put back at the end so that later tests in this process see the same
  // environment.
  std::optional<std::string> old;
  if (const char* value = getenv("NORVANE_REGISTRY")) old = value;
  setenv("NORVANE_REGISTRY", path.c_str(), 1);
  // An EXPECT and not an ASSERT, which would return at once on failure and leave the variable
  // changed.
  EXPECT_EQ(Registry_Update_Url(), "http://mirror.example/av/");
  if (old) {
    setenv("NORVANE_REGISTRY", old->c_str(), 1);
  } else {
    unsetenv("NORVANE_REGISTRY");
  }
}

// Follows a file through the reading and the server list to the table of effective values, and
// checks that table against the list of known keys. A key added to one but not to the other fails
// here.
TEST(Known_Settings_Keys, EachKeyReadFromTheFileShowsItsValue) {
  Test_Dir dir;
  const std::string path = dir.Write(
      "Norvane.ini",
      "[General]\nConnectionType=2\nPrintSize=1\nMirrorGrace=7\n[Proxy]\nProxy=p:3128\n"
      "Password=secret\n[UpdateServers]\nurl1=http://one/\nurl2=http://two/\n"
      "[Transfer]\nTransfers=5\nResume=1\n");
  Run_Options options;
  Run_Locations locations;
  // The locations are not preset as in Run_Settings, so they are settled before the reading and
  // before MainUrl is used.
  Settle_Locations(options, locations);
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  ASSERT_EQ(Read_Settings(out, options, locations, path), 0) << console.str();
  const Server_List servers = Build_Server_List(options, locations.MainUrl, path);
  const std::vector<Settings_Value> values =
      Effective_Settings(options, locations, servers, path);
  // Returns "(none)" for an absent line, because an empty string can be the real value of a key
  // that is listed but not set.
  auto value_of = [&](const std::string& section, const std::string& key) -> std::string {
    for (const Settings_Value& value : values) {
      if (value.section == section && value.key == key) return value.value;
    }
    return "(none)";
  };
  // Every key a run reads has its line, numbered ones through their values.
  for (const Settings_Key& key : Known_Settings_Keys()) {
    // A numbered key has no single line to look for; url2 below stands for that kind. The rule
    // group section is left out as well.
    if (key.numbered || key.section == RULE_GROUP_SECTION) continue;
    EXPECT_NE(value_of(key.section, key.key), "(none)") << key.section << " " << key.key;
  }
  EXPECT_EQ(value_of("General", "PrintSize"), "1");
  EXPECT_EQ(value_of("General", "MirrorGrace"), "7");
  EXPECT_EQ(value_of("General", "ConnectionType"), "2");
  EXPECT_EQ(value_of("Proxy", "Proxy"), "p:3128");
  // The password is masked, so a printed table does not show the text from the file.
  EXPECT_EQ(value_of("Proxy", "Password"), "***");
  EXPECT_EQ(value_of("UpdateServers", "url2"), "http://two/");
  EXPECT_EQ(value_of("Transfer", "Transfers"), "5");
  EXPECT_EQ(value_of("Transfer", "Resume"), "1");
  // Retries and CheckExpiry are not in the file: their defaults are listed too, with a flag
  // written as 0 or 1.
  EXPECT_EQ(value_of("Transfer", "Retries"), "0");
  EXPECT_EQ(value_of("Trust", "CheckExpiry"), "1");
}

// Read_Settings would stop at PrintSize; this listing goes on through all sections. ConnectionType
// is reported although the file does not mention it, since it is required, and the good Retries=2
// is not.
TEST(Refused_Settings_Keys, NamesEveryBadValueNotOnlyTheFirst) {
  Test_Dir dir;
  const std::string path = dir.Write(
      "Norvane.ini",
      "[General]\nPrintSize=yes\nUserAgent=9\nMirrorGrace=-1\n[Transfer]\nTransfers=0\n"
      "Retries=2\n[Trust]\nKey1=RWQ\n");
  std::vector<std::string> names;
  for (const Settings_Key& key : Refused_Settings_Keys(Run_Options{}, path)) {
    names.push_back(key.section + " " + key.key);
  }
  // The order is part of the check, and it is not simply that of the file: the absent
  // ConnectionType comes before MirrorGrace.
  EXPECT_EQ(names, (std::vector<std::string>{"General PrintSize", "General UserAgent",
                                             "General ConnectionType", "General MirrorGrace",
                                             "Transfer Transfers", "Trust Key1"}));
}

}  // namespace
