// The other locations of the server list that a file which failed at the location in use may
// come from: only those that serve the same update set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/connect.h"
#include "transfer/fetch_channel.h"
#include "update/update_context.h"

struct Failover_Location {
  Connected_Location connected;
  std::string shown;  // as the announcement line would show it, password hidden
  std::unique_ptr<Serial_Channel> channel;
};

class Failover {
 public:
  // The locations after the one in use (ctx.location), whose list file ctx.list_digest holds.
  explicit Failover(Update_Context& ctx);

  // The next location after the one at `index` that serves the same set, with `index` moved to
  // it; null when none is left. Each location is connected and judged once, the first time it
  // is asked for; one that cannot be reached or used, or serves another set, is passed over.
  Failover_Location* Next(size_t& index);

 private:
  std::unique_ptr<Failover_Location> Try(size_t index);

  Update_Context& ctx_;
  std::vector<std::unique_ptr<Failover_Location>> locations_;  // by index; null: not usable
  std::vector<bool> judged_;
};

// Whether the location of `source` serves the update set in use: the one place where another
// location's set is judged. Without a signed set its list file must be the one in use byte for
// byte; with one, every location serves it, as each file is judged by its record's size and
// SHA-256. False when the list cannot be had.
bool Serves_Same_Set(Update_Context& ctx, File_Source& source, const std::string& remote_dir);

// The SHA-256 of the list file that `source` serves under `remote_dir` now, asked past every
// cache (a revalidating GET) and hashed as its bytes come, none kept; none when the location
// does not deliver it or the request fails.
std::optional<Sha256_Digest> Served_List_Digest(File_Source& source,
                                                const std::string& remote_dir);
