#include "update/leftovers.h"

#include <libdeflate.h>

#include <cstdio>
#include <vector>

#include "platform/file_info.h"
#include "platform/text.h"
#include "run/run_options.h"
#include "trust/manifest.h"

namespace {
constexpr std::string_view PART_SUFFIX = ".norvane-part";

bool Is_Continuation_Byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

Listed_Names Listed_Names_Of(const Entry_List& entries, Kept_Files kept) {
  Listed_Names listed{List_File_Name};
  if (kept == KEPT_LIST_AND_SIGNED) listed.insert({Manifest_File_Name, Signature_File_Name});
  for (const List_Entry& entry : entries) {
    if (!Is_Unsafe_Name(entry.name)) listed.insert(entry.name);
  }
  return listed;
}

std::string Part_File_Name(std::string_view target, size_t name_max, const Listed_Names& listed) {
  if (target.size() + PART_SUFFIX.size() <= name_max) {
    std::string name = std::string(target) + std::string(PART_SUFFIX);
    if (listed.count(name) == 0) return name;
  }
  // Too long for the plain form, or a listed file already has that name (a product may ship
  // "a.txt" and "a.txt.norvane-part"): a name no other target of this list is likely to share.
  char tag[16];
  std::snprintf(tag, sizeof tag, "~%08x",
                static_cast<unsigned>(libdeflate_crc32(0, target.data(), target.size())));
  for (unsigned n = 1;; ++n) {
    const std::string mark = std::string(tag) + (n == 1 ? "" : "." + Decimal(n));
    const size_t room = name_max > mark.size() + PART_SUFFIX.size()
                            ? name_max - mark.size() - PART_SUFFIX.size()
                            : 0;
    size_t keep = std::min(target.size(), room);
    // A name cut inside a character is no valid name where names must be UTF-8 (FAT, SMB).
    while (keep > 0 && keep < target.size() && Is_Continuation_Byte(target[keep])) --keep;
    std::string name = std::string(target.substr(0, keep)) + mark + std::string(PART_SUFFIX);
    if (listed.count(name) == 0) return name;
  }
}

void Remove_Install_Leftovers(const Base_Dir& base, const Entry_List& entries, Kept_Files kept) {
  // One pass over the directory; the list is only looked at when something was left.
  std::vector<std::string> parts;
  for (std::string& name : base.Dir().Names()) {
    if (name.size() > PART_SUFFIX.size() && name.ends_with(PART_SUFFIX)) {
      parts.push_back(std::move(name));
    }
  }
  if (parts.empty()) return;

  const Listed_Names listed = Listed_Names_Of(entries, kept);
  const size_t name_max = base.Name_Max();
  std::unordered_set<std::string> expected;
  for (std::string_view name : listed) expected.insert(Part_File_Name(name, name_max, listed));
  for (const std::string& name : parts) {
    if (expected.count(name) == 0) continue;
    // Never through a link, and never a directory: the installation only writes plain files.
    File_Info info;
    if (!base.Dir().Info(name, info) || !info.Is_Regular()) continue;
    base.Dir().Remove(name);
  }
}
