#include <string_view>
#include <utility>
#include <vector>

#include "platform/ini_file.h"
#include "platform/read_blocks.h"
#include "platform/text.h"

namespace {

constexpr size_t VALUE_LIMIT = 299;
// An opening quote may still be dropped, so one character more than the limit is kept.
constexpr size_t VALUE_KEEP = VALUE_LIMIT + 1;
// Names longer than this are never asked for; a line is scanned to its end without keeping
// more of it, so a huge line costs no memory.
constexpr size_t NAME_KEEP = 1024;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool Is_Blank(char c) { return c == ' ' || c == '\t'; }

void Trim_Blanks_At_End(std::string& text) {
  while (!text.empty() && Is_Blank(text.back())) text.pop_back();
}

// Reads the file's lines as they stream past, as the platform's reader reads them, and hands
// each one to On_Line, which says whether to go on.
class Profile_Scanner {
 public:
  virtual ~Profile_Scanner() = default;

  // Takes the next bytes of the file; returns false once the answer is known.
  bool Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (done_) return false;
      if (!Take_Head_Byte(c)) continue;
      if (cr_pending_) {
        cr_pending_ = false;
        if (c == '\n') {
          End_Line();
          continue;
        }
        Line_Byte('\r');
      }
      if (c == '\r') {
        cr_pending_ = true;
      } else if (c == '\n') {
        End_Line();
      } else {
        Line_Byte(c);
      }
    }
    return !done_;
  }

  // The file has ended: the last line needs no line end.
  void Finish() {
    if (done_) return;
    if (!head_done_) {
      head_done_ = true;
      if (head_ != UTF8_BOM) {
        std::string head = head_;
        Feed(head);
      }
    }
    if (cr_pending_) {
      cr_pending_ = false;
      Line_Byte('\r');
    }
    End_Line();
  }


 protected:
  // Returns false once the scanner has what it wants.
  virtual bool On_Line(const Profile_Line& line) = 0;

 private:
  enum Line_State {
    LINE_START,
    LINE_SECTION,
    LINE_SECTION_END,
    LINE_IGNORED,
    LINE_KEY,
    LINE_VALUE
  };

  // Holds back the first three bytes of the file until it is known whether they are a BOM.
  // Returns true when `c` is to be read as part of the text now.
  bool Take_Head_Byte(char c) {
    if (head_done_) return true;
    head_ += c;
    if (UTF8_BOM.substr(0, head_.size()) == head_) {
      if (head_.size() == UTF8_BOM.size()) head_done_ = true;
      return false;
    }
    head_done_ = true;
    std::string head = head_;
    Feed(head);
    return false;
  }

  void Line_Byte(char c) {
    switch (state_) {
      case LINE_START:
        if (Is_Blank(c)) return;
        if (c == '[') {
          state_ = LINE_SECTION;
        } else if (c == ';') {
          state_ = LINE_IGNORED;
        } else if (c == '=') {
          state_ = LINE_VALUE;
        } else {
          state_ = LINE_KEY;
          Keep(name_, c);
        }
        return;
      case LINE_SECTION:
        if (c == ']') {
          state_ = LINE_SECTION_END;
        } else {
          Keep(name_, c);
        }
        return;
      case LINE_KEY:
        if (c == '=') {
          state_ = LINE_VALUE;
        } else {
          Keep(name_, c);
        }
        return;
      case LINE_VALUE:
        if (value_length_ == 0 && Is_Blank(c)) return;
        if (value_.size() < VALUE_KEEP) value_ += c;
        ++value_length_;
        if (!Is_Blank(c)) {
          value_end_ = value_length_;
          value_last_ = c;
        }
        return;
      case LINE_SECTION_END:
      case LINE_IGNORED:
        return;
    }
  }

  void Keep(std::string& text, char c) {
    if (text.size() < NAME_KEEP) {
      text += c;
    } else {
      name_too_long_ = true;
    }
  }

  void End_Line() {
    Profile_Line line;
    line.number = ++line_number_;
    line.name_too_long = name_too_long_;
    switch (state_) {
      case LINE_START:
        line.kind = PROFILE_BLANK;
        break;
      case LINE_SECTION:
      case LINE_SECTION_END:
        line.kind = PROFILE_SECTION;
        line.name = name_;
        break;
      case LINE_VALUE:
        line.kind = PROFILE_KEY;
        Trim_Blanks_At_End(name_);
        line.name = name_;
        line.value = Cut_Value(line.value_cut);
        break;
      case LINE_IGNORED:
        line.kind = PROFILE_COMMENT;
        break;
      case LINE_KEY:
        line.kind = PROFILE_OTHER;
        line.name = name_;
        break;
    }
    if (!On_Line(line)) done_ = true;
    state_ = LINE_START;
    name_.clear();
    name_too_long_ = false;
    value_.clear();
    value_length_ = 0;
    value_end_ = 0;
  }

  // The trimmed value without one pair of matching quotes, cut to the limit. It ends at a NUL
  // byte, as the text the original reader hands back does.
  // `cut` says whether the limit took anything.
  std::string Cut_Value(bool& cut) const {
    size_t begin = 0;
    size_t end = value_end_;
    if (end >= 2 && (value_[0] == '"' || value_[0] == '\'') && value_last_ == value_[0]) {
      begin = 1;
      --end;
    }
    cut = end - begin > VALUE_LIMIT;
    if (cut) end = begin + VALUE_LIMIT;
    std::string value = value_.substr(begin, end - begin);
    size_t nul = value.find('\0');
    if (nul != std::string::npos) value.erase(nul);
    return value;
  }

  std::string head_;
  bool head_done_ = false;
  bool cr_pending_ = false;
  bool done_ = false;

  Line_State state_ = LINE_START;
  std::string name_;  // the section name or the key of the current line
  bool name_too_long_ = false;
  std::string value_;        // the first VALUE_KEEP bytes after the blanks that lead it
  size_t value_length_ = 0;  // bytes seen after the leading blanks
  size_t value_end_ = 0;     // that length without the trailing blanks
  char value_last_ = '\0';   // its last byte that is no blank
  int line_number_ = 0;
};

// Looks for one key of one section: only the first occurrence of the section is read, and the
// first occurrence of the key within it counts.
class Profile_Search : public Profile_Scanner {
 public:
  Profile_Search(const std::string& section, const std::string& key)
      : section_(Lower_Ascii(section)), key_(Lower_Ascii(key)) {}

  std::string Value() const { return value_found_; }

 private:
  bool On_Line(const Profile_Line& line) override {
    if (line.kind == PROFILE_SECTION) {
      // The end of the section's first occurrence ends the search.
      if (in_section_) return false;
      in_section_ = !line.name_too_long && Lower_Ascii(line.name) == section_;
    } else if (line.kind == PROFILE_KEY && in_section_ && !line.name_too_long &&
               Lower_Ascii(line.name) == key_) {
      value_found_ = line.value;
      return false;
    }
    return true;
  }

  const std::string section_;
  const std::string key_;
  bool in_section_ = false;
  std::string value_found_;
};

// Keeps every line that is not blank.
class Profile_Listing : public Profile_Scanner {
 public:
  std::vector<Profile_Line> lines;

 private:
  bool On_Line(const Profile_Line& line) override {
    if (line.kind != PROFILE_BLANK) lines.push_back(line);
    return true;
  }
};

}  // namespace

std::string Get_Private_Profile_String(const std::string& section, const std::string& key,
                                       const std::string& path) {
  Profile_Search search(section, key);
  if (!Read_Blocks(To_System_Path(path),
                   [&search](std::string_view bytes) { return search.Feed(bytes); })) {
    return "";
  }
  search.Finish();
  return search.Value();
}

bool List_Profile(const std::string& path, std::vector<Profile_Line>& lines) {
  Profile_Listing listing;
  if (!Read_Blocks(To_System_Path(path),
                   [&listing](std::string_view bytes) { return listing.Feed(bytes); })) {
    return false;
  }
  listing.Finish();
  lines = std::move(listing.lines);
  return true;
}
