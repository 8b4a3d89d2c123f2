/*
 * Compares directories by the file identity behind their open handles, not by path text; a query
 * that fails on either side gives false, just as a mismatch does.
 */
#include "platform/directory_lock.h"

#include "platform/file_info.h"
#include "platform/files.h"

bool Still_Named(const Directory& dir, const std::string& path) {
  File_Info open_info;
  File_Info named_info;
  return Info_Of(dir.Handle(), open_info) && Info_Of_Path(path, named_info, FOLLOW_LINKS) &&
         Same_File(open_info, named_info);
}

bool Same_Directory(const Directory& a, const Directory& b) {
  File_Info a_info;
  File_Info b_info;
  return Info_Of(a.Handle(), a_info) && Info_Of(b.Handle(), b_info) && Same_File(a_info, b_info);
}
