// The command-line switches and the configuration printout of "-conf".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/dual_output.h"
#include "run/run_options.h"

// Reads the words after the program name into `options`, left to right. Returns 0, or after
// printing the error's message the result code the run ends with (5 to 9). A help or version
// word ends the reading as an error would, with 0 and PrintHelp or PrintVersion set; the word
// after a value switch is its value, whatever it is. The words that match no switch (and are no
// value) are added to `ignored` when it is given.
int Read_Switches(int argc, const char* const* argv, Run_Options& options, Dual_Output& out,
                  std::vector<std::string>* ignored = nullptr);

// A word that looks like a long switch: "--" and anything.
bool Is_Long_Word(std::string_view word);

// Writes the configuration printout of "-conf" for the settled options and locations.
void Print_Config(Dual_Output& out, const Run_Options& options, const Run_Locations& locations);
