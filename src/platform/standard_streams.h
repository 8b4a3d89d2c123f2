// The three standard descriptors, made safe before the run opens anything.
#pragma once

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is not open. A program started with
// one of them closed would otherwise hand that number to the next file it opens, and its
// console writes would land in that file. A descriptor that cannot be opened stays closed.
void Open_Standard_Descriptors();

// Lets a write to a console that went away (a closed pipe) fail instead of ending the process:
// the run must not end halfway through installing. Nothing on Windows, where such writes fail.
void Ignore_Broken_Pipes();

// The width in columns of the terminal that standard output is; 0 when it is no terminal (on
// Windows also a console that cannot take the bar's control sequences), 80 when the terminal
// gives no width.
int Console_Columns();
