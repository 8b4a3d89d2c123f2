// Asking the person at the terminal for a secret.
#pragma once

#include <cstddef>
#include <string>

// Writes `prompt` to the controlling terminal (on Windows the console) and reads one line from
// it with echo off, at most `max` characters kept, into `answer`. Returns 0; -1 when there is
// no terminal.
int Ask_At_Terminal(const char* prompt, size_t max, std::string& answer);
