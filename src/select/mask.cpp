#include "select/mask.h"

#include <string>
#include <vector>

#include "platform/text.h"

namespace {

constexpr int STAR_LIMIT = 10;

// Remembers which (star, name position) pairs have already failed in this match. A failed tail
// fails again whichever earlier occurrence led to it, so each pair is tried once and a mask of
// ten stars against a long name costs polynomial rather than exponential time.
class Failed_Tails {
 public:
  Failed_Tails(std::string_view name, std::string_view mask) : name_size_(name.size() + 1) {
    for (size_t i = 0; i < mask.size(); ++i) {
      if (mask[i] == '*') star_index_.push_back(i);
    }
    failed_.assign(star_index_.size() * name_size_, false);
  }

  // The slot of the tail that starts after the star at `star` of the mask, at `from` in the
  // name.
  std::vector<bool>::reference Slot(size_t star, size_t from) {
    size_t index = 0;
    while (star_index_[index] != star) ++index;
    return failed_[index * name_size_ + from];
  }

 private:
  size_t name_size_;
  std::vector<size_t> star_index_;
  std::vector<bool> failed_;
};

// Matches name[name_start..] against mask[mask_start..].
bool Match_From(std::string_view name, size_t name_start, std::string_view mask, size_t mask_start,
                Failed_Tails& failed) {
  size_t i = mask_start;
  size_t j = name_start;
  while (i < mask.size()) {
    char m = mask[i];
    if (m == '*') {
      if (i + 1 == mask.size()) return true;
      size_t literal_end = mask.find_first_of("?*", i + 1);
      if (literal_end == std::string_view::npos) literal_end = mask.size();
      std::string_view literal = mask.substr(i + 1, literal_end - (i + 1));
      for (size_t k = name.find(literal, j); k != std::string_view::npos;
           k = name.find(literal, k + 1)) {
        auto slot = failed.Slot(i, k);
        if (slot) continue;
        if (Match_From(name, k, mask, i + 1, failed)) return true;
        slot = true;
      }
      return false;
    }
    if (j == name.size()) return false;
    if (m != '?' && name[j] != m) return false;
    ++i;
    ++j;
  }
  return j == name.size();
}

}  // namespace

bool Match_Mask(std::string_view name, std::string_view mask) {
  std::string lower_name = Lower_Ascii(name);
  std::string lower_mask = Lower_Ascii(mask);

  // A run of stars becomes one star.
  std::string collapsed;
  for (char c : lower_mask) {
    if (c == '*' && !collapsed.empty() && collapsed.back() == '*') continue;
    collapsed += c;
  }
  // Question marks right after a star go; stars that then meet are left as they are.
  std::string normalized;
  int stars = 0;
  for (char c : collapsed) {
    if (c == '?' && !normalized.empty() && normalized.back() == '*') continue;
    if (c == '*') ++stars;
    normalized += c;
  }
  if (stars > STAR_LIMIT) return false;
  return Match_Normalized(lower_name, normalized);
}

bool Match_Normalized(std::string_view name, std::string_view mask) {
  Failed_Tails failed(name, mask);
  return Match_From(name, 0, mask, 0, failed);
}
