#include "listfile/list_file.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/text.h"

namespace {

// Large blocks split by hand: a list of a million lines takes a few dozen reads.
constexpr size_t READ_BLOCK_SIZE = 1024 * 1024;

std::string_view Without_Cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void Take_Line(std::string_view line, Entry_List& entries) {
  if (line.find(',') == std::string_view::npos) return;
  // "-" names a file under the base directory that the run leaves alone; other kinds are not
  // entries either.
  const char kind = line.front();
  if (kind != '+' && kind != '=') return;
  const std::string_view rest = line.substr(1);
  const size_t comma = rest.find(',');
  std::string crc_text(rest.substr(comma + 1));
  Trim(crc_text);
  entries.push_back(
      {std::string(rest.substr(0, comma)), Hex_To_Number(Lower_Ascii(crc_text)), ENTRY_LISTED});
}

}  // namespace

void Read_List_File(const std::string& path, const std::string& /*base_dir*/, Entry_List& entries) {
  File_Descriptor file = Open_For_Reading(To_System_Path(path));
  if (!file.Valid()) throw Local_File_Error("cannot open", path, errno);
  Read_List_File(file.Get(), path, entries);
}

void Read_List_File(File_Handle fd, const std::string& path, Entry_List& entries) {
  std::unique_ptr<char[]> block(new char[READ_BLOCK_SIZE]);
  // The start of a line that runs on into the next block.
  std::string pending;
  // The current line grew past LIST_LINE_LIMIT: the rest of it up to its line end is dropped.
  bool overlong = false;
  for (;;) {
    const int64_t got = Read_Some(fd, block.get(), READ_BLOCK_SIZE);
    if (got < 0) throw Local_File_Error("cannot read", path, errno);
    if (got == 0) break;

    const std::string_view data(block.get(), static_cast<size_t>(got));
    size_t start = 0;
    while (const void* found = memchr(data.data() + start, '\n', data.size() - start)) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(found) - data.data());
      const std::string_view piece = data.substr(start, end - start);
      if (overlong || pending.size() + piece.size() > LIST_LINE_LIMIT) {
        // No entry is that long; such a line is no entry.
      } else if (pending.empty()) {
        Take_Line(Without_Cr(piece), entries);
      } else {
        pending.append(piece);
        Take_Line(Without_Cr(pending), entries);
      }
      pending.clear();
      overlong = false;
      start = end + 1;
    }
    const std::string_view rest = data.substr(start);
    if (overlong || pending.size() + rest.size() > LIST_LINE_LIMIT) {
      // A line of gigabytes without a line end must not be held whole.
      overlong = true;
      pending.clear();
    } else {
      pending.append(rest);
    }
  }
  // A last line without a line end counts like the others.
  if (!pending.empty()) Take_Line(pending, entries);
}

uint32_t Hex_To_Number(std::string_view text) {
  uint32_t value = 0;
  uint32_t digit = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    }
    // Any other character repeats the digit before it; unsigned arithmetic keeps the low bits.
    value = value * 16 + digit;
  }
  return value;
}
