// The program's run sequence, from the framework start to the exit status.
#pragma once

// Returns the run's result code (the process exit status).
int Run_Main(int argc, char** argv);
