// A site mirror: every installed set published as a snapshot of its own under one directory, and
// the link `current` naming the snapshot that a web server serving DIR/current/ shows. The link
// is only ever replaced in one rename, and only by a snapshot that is complete, so a reader sees
// the old set or the new one, never a mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.h"

// The link that names the snapshot shown.
inline constexpr const char* Mirror_Current_Name = "current";

// True for a complete snapshot's name: "set-", the UTC time it was begun (20261222T053000Z),
// "-" and eight random hex digits, so that no two runs pick the same one. A snapshot being
// made has the same name behind ".new-", and a link being readied is ".new-current-" with eight
// hex digits; both are what a stopped run leaves and the next one removes.
bool Is_Snapshot_Name(std::string_view name);

// What Publish made.
struct Published_Snapshot {
  std::string name;      // the snapshot that `current` names now
  std::string previous;  // the one it named before; "" when none
  int64_t linked = 0;    // files hard-linked to those of the installation
  int64_t copied = 0;    // files copied: another file system, or one that has no hard links
};

// The mirror directory, held open for the run. Everything in it is made relative to its
// handle, created exclusively and never through a link: only `current` itself is replaced,
// and only when it is a link (on Windows a directory junction).
class Mirror_Dir {
 public:
  // Opens the directory `path` (the program's spelling, ending in its separator), creating it
  // and its missing parents first (0777 less the umask). Throws Local_File_Error when it cannot
  // be created or opened.
  explicit Mirror_Dir(std::string path);
  Mirror_Dir(const Mirror_Dir&) = delete;
  Mirror_Dir& operator=(const Mirror_Dir&) = delete;

  const std::string& Path() const { return path_; }
  const Directory& Dir() const { return dir_; }

  // Takes the directory's lock, waiting until `deadline` while another run holds it: one run
  // at a time publishes, so that what a stopped run left is known to be abandoned. Returns
  // false when it is still held at the deadline.
  bool Lock(std::chrono::steady_clock::time_point deadline);

  // The snapshot that `current` names; "" when `current` is missing, is no link, or names
  // anything but a complete snapshot directory here.
  std::string Current() const;

  // True when the snapshot that `current` names holds each of the files `names` of the
  // directory open as `base` with the same bytes; false when one differs or is missing on
  // either side, or when `current` names no snapshot.
  bool Current_Holds(const Directory& base, const std::vector<std::string_view>& names) const;

  // Makes a new snapshot of the files `names` of the directory open as `base` (spelled
  // `base_path`, ending in its separator): each a hard link to the file, or a copy with its
  // times and permission bits where no link can be made; then points `current` at it in one
  // rename. Returns what it made. Throws Local_File_Error naming the file or directory that
  // failed, a listed name that is no regular file included; the unfinished snapshot is removed
  // then and `current` names what it named before.
  Published_Snapshot Publish(const Directory& base, const std::string& base_path,
                             const std::vector<std::string_view>& names);

  // Removes what stopped runs left (unfinished snapshots, links never renamed into place) and
  // every snapshot that `current` has not named for `grace` seconds or more by `now`, the one
  // it names never. Returns the names of the snapshots removed, oldest name first. What cannot
  // be removed stays, silently; the next run tries again.
  std::vector<std::string> Remove_Expired(time_t now, int64_t grace);

 private:
  // Throws Local_File_Error when something other than a link stands at `current`.
  void Check_Current_Replaceable() const;
  // Points `current` at the snapshot `name` in one rename. Throws Local_File_Error.
  void Switch_Current(const std::string& name);

  std::string path_;
  Directory dir_;
};
