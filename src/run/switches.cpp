#include "run/switches.h"

#include <cstring>
#include <string_view>

#include "platform/text.h"

#include "run/settings.h"
#include "transfer/url.h"

namespace {

struct Flag_Switch {
  const char* word;
  bool Run_Options::*field;
};

constexpr Flag_Switch Flag_Switches[] = {
    {"-ps", &Run_Options::PrintSize},     {"-sl", &Run_Options::SaveList},
    {"-si", &Run_Options::DisableINI},    {"-ao", &Run_Options::AddOnly},
    {"-nc", &Run_Options::NoCheckCRC},    {"-sn", &Run_Options::SkipNonExists},
    {"-uo", &Run_Options::UpdateOther},   {"-do", &Run_Options::DownloadNewOther},
    {"-st", &Run_Options::SkipTime},      {"-conf", &Run_Options::PrintConfig},
    {"-qu", &Run_Options::QuickUpdate},
    // Added since; each has a long name beside its short one.
    {"-dr", &Run_Options::DryRun},        {"--dry-run", &Run_Options::DryRun},
    {"-vr", &Run_Options::Reasons},       {"--reasons", &Run_Options::Reasons},
    {"-pb", &Run_Options::ProgressBar},   {"--progress", &Run_Options::ProgressBar},
    {"-ck", &Run_Options::Check},         {"--check", &Run_Options::Check},
    {"-jr", &Run_Options::Journal},       {"--journal", &Run_Options::Journal},
    {"-rl", &Run_Options::RequireLocation}, {"--require-location", &Run_Options::RequireLocation},
};

// A word that asks for a printout instead of a run: the reading ends there, as at an error.
constexpr Flag_Switch Info_Switches[] = {
    {"-h", &Run_Options::PrintHelp},
    {"--help", &Run_Options::PrintHelp},
    {"--version", &Run_Options::PrintVersion},
};

// A switch that takes the next word as its value: a text, or a whole number from 0 to
// 2147483647. Without a next word, or with a number switch's word not such a number, the run
// ends with the switch's message and code.
struct Value_Switch {
  const char* word;
  bool Run_Options::*given;          // null when the switch has no "given" flag
  std::string Run_Options::*value;   // null for a number switch
  int32_t Run_Options::*number;      // null for a text switch
  int message;
  int code;
};

constexpr Value_Switch Value_Switches[] = {
    {"-url", &Run_Options::UrlGiven, &Run_Options::UrlText, nullptr, 1, 5},
    {"-app", &Run_Options::AppGiven, &Run_Options::ApplicationPath, nullptr, 4, 8},
    {"-tmp", &Run_Options::TempGiven, &Run_Options::TempDirectory, nullptr, 5, 9},
    {"-exc", nullptr, &Run_Options::ExcludeExtensions, nullptr, 10, 9},
    {"-wl", nullptr, nullptr, &Run_Options::LockWait, 13, 9},
    {"--wait-lock", nullptr, nullptr, &Run_Options::LockWait, 13, 9},
    {"-rp", &Run_Options::ReportGiven, &Run_Options::ReportFile, nullptr, 14, 9},
    {"--report", &Run_Options::ReportGiven, &Run_Options::ReportFile, nullptr, 14, 9},
    {"-md", nullptr, &Run_Options::MirrorDir, nullptr, 15, 9},
    {"--mirror-dir", nullptr, &Run_Options::MirrorDir, nullptr, 15, 9},
    {"-mt", &Run_Options::MetricsGiven, &Run_Options::MetricsFile, nullptr, 16, 9},
    {"--metrics", &Run_Options::MetricsGiven, &Run_Options::MetricsFile, nullptr, 16, 9},
};

}  // namespace

int Read_Switches(int argc, const char* const* argv, Run_Options& options, Dual_Output& out,
                  std::vector<std::string>* ignored) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    bool matched = false;
    for (const auto& flag : Flag_Switches) {
      if (word == flag.word) {
        options.*flag.field = true;
        matched = true;
      }
    }
    if (matched) continue;
    for (const auto& info : Info_Switches) {
      if (word == info.word) {
        options.*info.field = true;
        return 0;
      }
    }

    if (word.size() == 4 && word.substr(0, 3) == "-ua") {
      char n = word[3];
      if (n >= '1' && n <= '7') {
        options.AgentText = User_Agent_Table[n - '0'];
        options.AgentChosen = true;
      } else if (n == '0') {
        if (i + 1 >= argc) return Print_Message(out, 3, 7);
        options.AgentText = argv[++i];
        options.AgentChosen = true;
      } else {
        return Print_Message(out, 2, 6);
      }
      continue;
    }

    for (const auto& value : Value_Switches) {
      if (word != value.word) continue;
      matched = true;
      if (i + 1 >= argc) return Print_Message(out, value.message, value.code);
      if (value.given != nullptr) options.*value.given = true;
      if (value.number == nullptr) {
        options.*value.value = argv[++i];
      } else if (Parse_Unsigned(argv[++i], 0, options.*value.number) < 0) {
        return Print_Message(out, value.message, value.code);
      }
      break;
    }
    // Any other word is ignored.
    if (!matched && ignored != nullptr) ignored->emplace_back(word);
  }
  return 0;
}

bool Is_Long_Word(std::string_view word) { return word.starts_with("--"); }

// Run_Sequence calls this after Settle_Locations, so defaults and implied options are included:
// -qu with -st shows the list file as kept and the file times as not skipped.
void Print_Config(Dual_Output& out, const Run_Options& o, const Run_Locations& locations) {
  out.Text("\n\n!Print current config (flag -conf):");
  const struct {
    const char* text;
    bool value;
  } flags[] = {
      {"\n!Print size of file: ", o.PrintSize},
      {"\n!Don't delete kavrel32.lst: ", o.SaveList},
      {"\n!Only add not exists file: ", o.AddOnly},
      {"\n!Don't check CRC of downloaded files: ", o.NoCheckCRC},
      {"\n!Don't generate error, then file don't exists on server: ", o.SkipNonExists},
      {"\n!Skip getting time for downloaded files: ", o.SkipTime},
      {"\n!Update all except exe (not only base): ", o.UpdateOther},
      {"\n!Download file, that is not in your installation: ", o.DownloadNewOther},
      {"\n!Quick update: ", o.QuickUpdate},
      {"\n!Skip INI: ", o.DisableINI},
  };
  for (const auto& flag : flags) out.Text(flag.text).Flag(flag.value);
  out.Text("\n!User Agent: ").Text(o.AgentText);
  out.Text("\n!Exclude extension: ").Text(o.ExcludeExtensions);
  out.Text("\n!URL: ").Text(Redact_Url(locations.MainUrl));
  out.Text("\n!Base Dir: ").Text(locations.BaseDir);
  out.Text("\n!Temp Dir: ").Text(locations.TempDir);
  out.End_Line();
}
