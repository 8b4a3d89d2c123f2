#include "update/leftovers.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "localfs/local_files.h"
#include "platform/text.h"
#include "run/run_options.h"

namespace fs = std::filesystem;

void Remove_Install_Leftovers(const std::string& base_dir, const Entry_List& entries) {
  const std::string_view suffix = INSTALL_PART_SUFFIX;
  const fs::path dir = To_System_Path(base_dir);

  // One pass over the directory; the list is only looked at when something was left.
  std::vector<std::string> parts;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) parts.push_back(std::move(name));
  }
  if (parts.empty()) return;

  // The kept list file is installed the same way.
  std::unordered_set<std::string_view> listed{List_File_Name};
  for (const List_Entry& entry : entries) {
    if (!Is_Unsafe_Name(entry.name)) listed.insert(entry.name);
  }
  for (const std::string& name : parts) {
    const std::string_view target = std::string_view(name).substr(0, name.size() - suffix.size());
    // A listed file of that name is the product's own, not a leftover.
    if (listed.count(target) == 0 || listed.count(name) != 0) continue;
    const fs::path path = dir / name;
    // Never through a link, and never a directory: the installation only writes plain files.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) continue;
    fs::remove(path, ec);
  }
}
