/*
 * Builds an ordered list of rules and looks names up in it. Build_Rule_List appends either a fixed
 * set, shaped by the run's options, or the groups named in the settings file, read one by one
 * through Read_Rule_Group. Find_Rule takes the first match, so the order of appending decides the
 * outcome, and both ways of building finish with "*" as the catch-all. Rules are added to whatever
 * the caller's list already holds.
 */
#include "select/rules.h"

#include <algorithm>

#include "platform/ini_file.h"
#include "platform/text.h"
#include "run/settings.h"
#include "select/mask.h"

namespace {

constexpr int32_t NO_LIMIT = -1;
constexpr size_t EXCLUSION_PIECE = 3;

bool Is_Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Add_Default_Rules(const Run_Options& options, Rule_List& rules) {
  // The exclusion text is cut blindly into pieces of three: "exe,dll" gives exe, ",dl", "l".
  const std::string& excluded = options.ExcludeExtensions;
  // These go in first so that an excluded "txt" wins over the "*.txt" rule below.
  for (size_t start = 0; start < excluded.size(); start += EXCLUSION_PIECE) {
    rules.push_back({.mask = "*." + excluded.substr(start, EXCLUSION_PIECE),
                     .mode = 0,
                     .max_size = NO_LIMIT,
                     .excluded = true});
  }
  const int32_t base_mode = options.AddOnly ? MODE_ADD : MODE_ADD | MODE_UPDATE;
  for (const char* mask : {"*.txt", "*.vdb"}) rules.push_back({mask, base_mode, NO_LIMIT});
  // Mode 0 ahead of "*" keeps these names from picking up the mode that UpdateOther and
  // DownloadNewOther give to the rest.
  for (const char* mask : {"*.exe", "*.dll", "*.vxd", "*.sys", "*.cpl"}) {
    rules.push_back({mask, 0, NO_LIMIT});
  }
  const int32_t other_mode =
      (options.UpdateOther ? MODE_UPDATE : 0) | (options.DownloadNewOther ? MODE_ADD : 0);
  rules.push_back({"*", other_mode, NO_LIMIT});
}

// The mode of an ExtendedRules prefix, or -1 for a character that is none.
int32_t Prefix_Mode(char prefix) {
  switch (prefix) {
    case '*':
      return MODE_ADD | MODE_UPDATE;
    case '+':
      return MODE_ADD;
    case '=':
      return MODE_UPDATE;
    case '-':
      return 0;
    default:
      return -1;
  }
}

int Add_Extended_Rules(const std::string& settings_path, Dual_Output& out, Rule_List& rules) {
  std::string items = Read_Text_Setting(settings_path, "General", EXTENDED_RULES_KEY);
  std::replace(items.begin(), items.end(), ',', ' ');
  const int size = static_cast<int>(items.size());
  int position = 0;
  while (position < size) {
    int32_t mode = Prefix_Mode(items[position]);
    // Rules of earlier items stay in the list on this path, and the closing "*" is not added.
    if (mode < 0) return Print_Unknown_Symbol(out, EXTENDED_RULES_KEY);
    int32_t group = 0;
    int end = Parse_Unsigned(items, position + 1, group);
    if (end < 0) return Print_Unknown_Symbol(out, EXTENDED_RULES_KEY);
    // The result is not looked at: a group that stops at a malformed size keeps its earlier masks,
    // and the next item is still read.
    Read_Rule_Group(settings_path, rules, group, mode);
    position = Skip_Blanks(items, end);
  }
  rules.push_back({"*", 0, NO_LIMIT});
  return 0;
}

}  // namespace

int Build_Rule_List(const Run_Options& options, const std::string& settings_path, Dual_Output& out,
                    Rule_List& rules) {
  if (!options.EnableExtendedRules) {
    Add_Default_Rules(options, rules);
    return 0;
  }
  return Add_Extended_Rules(settings_path, out, rules);
}

int Read_Rule_Group(const std::string& settings_path, Rule_List& rules, int32_t group,
                    int32_t mode) {
  const std::string section = RULE_GROUP_SECTION + Decimal(group);
  int32_t group_size = 0;
  // An empty MaxSize counts as malformed, so the group then adds no rules.
  if (Parse_Signed(Get_Private_Profile_String(section, RULE_MAX_SIZE_KEY, settings_path), 0,
                   group_size) < 0) {
    return -1;
  }
  for (int n = 1;; ++n) {
    std::string mask =
        Get_Private_Profile_String(section, RULE_MASK_KEY + Decimal(n), settings_path);
    Trim(mask);
    // A mask may carry its own limit: "*.zip,500" gives mask "*.zip" with 500 in place of the
    // group's size.
    int32_t size = group_size;
    size_t comma = mask.find(',');
    if (comma != std::string::npos) {
      if (Parse_Signed(mask.substr(comma + 1), 0, size) < 0) return -1;
      // A blank before the comma stays part of the mask.
      mask.erase(comma);
    }
    // The first empty mask ends the group, so numbering must have no gaps: with mask1 and mask3
    // only, mask3 is not reached.
    if (mask.empty()) return 0;
    rules.push_back({mask, mode, size});
  }
}

// The pointer refers into `rules` and is valid only until the list is changed or destroyed.
const Rule* Find_Rule(const std::string& name, const Rule_List& rules) {
  for (const Rule& rule : rules) {
    if (Match_Mask(name, rule.mask)) return &rule;
  }
  return nullptr;
}

int Parse_Signed(const std::string& text, int start, int32_t& value_out) {
  const int size = static_cast<int>(text.size());
  int position = Skip_Blanks(text, start);
  bool negative = false;
  if (position < size && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  // Unsigned arithmetic wraps in 32 bits as the format has always done, without overflow.
  uint32_t value = 0;
  bool digits = false;
  while (position < size && text[position] >= '0' && text[position] <= '9') {
    value = value * 10u + static_cast<uint32_t>(text[position] - '0');
    digits = true;
    ++position;
  }
  // "12 x" is accepted and ends at position 2, while "12x" and a lone "+" are refused with
  // `value_out` untouched.
  if (!digits || (position < size && !Is_Blank(text[position]))) return -1;
  // For "-5" this gives 4294967291, which the cast turns into -5.
  if (negative) value = 0u - value;
  value_out = static_cast<int32_t>(value);
  return position;
}
