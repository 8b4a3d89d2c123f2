#include "update/failover.h"

#include "localfs/sha256.h"
#include "transfer/url.h"

namespace {
constexpr size_t READ_BYTES = 16 * 1024;
}  // namespace

bool Serves_Same_Set(Update_Context& ctx, File_Source& source, const std::string& remote_dir) {
  // Each download of a signed set must have its record's size and SHA-256, wherever it comes
  // from: any location's copy that has them is the set's.
  if (ctx.signed_sets) return true;
  if (!ctx.list_digest) return false;
  const std::optional<Sha256_Digest> served = Served_List_Digest(source, remote_dir);
  return served && *served == *ctx.list_digest;
}

std::optional<Sha256_Digest> Served_List_Digest(File_Source& source,
                                                const std::string& remote_dir) {
  // As in the list stage: a cache between must not answer with an older list. The files
  // asked for after it are cacheable again, however the probe ended.
  struct Revalidating {
    File_Source& source;
    explicit Revalidating(File_Source& s) : source(s) { source.Set_Freshness(FRESH_REVALIDATE); }
    ~Revalidating() { source.Set_Freshness(FRESH_CACHEABLE); }
  } revalidating(source);
  try {
    if (source.Open(remote_dir + List_File_Name) != 0) return std::nullopt;
    Sha256 hash;
    char block[READ_BYTES];
    for (size_t count; (count = source.Get_Stream()->Read(block, sizeof block)) != 0;) {
      hash.Update(block, count);
    }
    source.Close();
    return hash.Final();
  } catch (const Internet_Error&) {
    return std::nullopt;
  } catch (const Local_File_Error&) {
    return std::nullopt;
  }
}

Failover::Failover(Update_Context& ctx)
    : ctx_(ctx), locations_(ctx.servers.size()), judged_(ctx.servers.size(), false) {}

std::unique_ptr<Failover_Location> Failover::Try(size_t index) {
  auto location = std::make_unique<Failover_Location>();
  const std::string normalized = Normalized_Location(ctx_.servers[index]);
  try {
    if (Open_Location(normalized, ctx_.options, location->connected, ctx_.run_deadline) !=
        nullptr) {
      return nullptr;
    }
  } catch (const Internet_Error&) {
    return nullptr;
  }
  Connected_Location& connected = location->connected;
  if (!Serves_Same_Set(ctx_, *connected.source, connected.remote_dir)) return nullptr;
  location->shown = Redact_Url(normalized);
  connected.source->Set_Version_Wanted(ctx_.options.Resume || ctx_.retry.Enabled());
  location->channel = std::make_unique<Serial_Channel>(*connected.source, *ctx_.temp);
  return location;
}

Failover_Location* Failover::Next(size_t& index) {
  for (size_t next = index + 1; next < locations_.size(); ++next) {
    if (!judged_[next]) {
      judged_[next] = true;
      locations_[next] = Try(next);
    }
    if (locations_[next]) {
      index = next;
      return locations_[next].get();
    }
  }
  index = locations_.size();
  return nullptr;
}
