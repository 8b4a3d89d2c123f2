// Wildcard masks: "*" any run, "?" one character, letter case ignored, anchored at both ends.
#pragma once

#include <string_view>

// True when `name` matches `mask`. A mask with more than ten stars after normalising matches
// nothing.
bool Match_Mask(std::string_view name, std::string_view mask);

// The matcher proper, for a lower-cased name and a lower-cased, normalised mask.
bool Match_Normalized(std::string_view name, std::string_view mask);
