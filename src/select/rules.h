// The selection rules: which listed files may be fetched, when, and up to which size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/dual_output.h"
#include "run/run_options.h"

inline constexpr int32_t MODE_ADD = 1;
inline constexpr int32_t MODE_UPDATE = 2;

// Where the extended rules are read from: ExtendedRules in [General] names the groups, each a
// section Group1, Group2 ... with MaxSize and mask1, mask2 ...
inline constexpr const char* EXTENDED_RULES_KEY = "ExtendedRules";
inline constexpr const char* RULE_GROUP_SECTION = "Group";
inline constexpr const char* RULE_MAX_SIZE_KEY = "MaxSize";
inline constexpr const char* RULE_MASK_KEY = "mask";

struct Rule {
  std::string mask;
  int32_t mode = 0;       // bits MODE_ADD and MODE_UPDATE
  int32_t max_size = -1;  // largest remote length fetched; -1 no limit
  bool excluded = false;  // made from ExcludeExtensions ("-exc"), so a dry run can say so

  bool operator==(const Rule&) const = default;
};

using Rule_List = std::vector<Rule>;

// Fills `rules` from the default pattern or, with EnableExtendedRules, from the settings file's
// rule groups. Returns 0, or 10 after printing the message for a malformed ExtendedRules item.
int Build_Rule_List(const Run_Options& options, const std::string& settings_path,
                    Dual_Output& out, Rule_List& rules);

// Appends the rules of section "Group<group>" with `mode`. 0 when the group ended normally, -1
// when a size was malformed (earlier masks stay).
int Read_Rule_Group(const std::string& settings_path, Rule_List& rules, int32_t group,
                    int32_t mode);

// The first rule whose mask matches `name`, or null.
const Rule* Find_Rule(const std::string& name, const Rule_List& rules);

// Reads an optionally signed decimal number after blanks. Returns the position of the ending
// blank or end, with the value (wrapping in 32 bits) in `value_out`; -1 when no number stands
// there.
int Parse_Signed(const std::string& text, int start, int32_t& value_out);
