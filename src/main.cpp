/*
 * Hands the command line to Run_Main and returns its result as exit status.
 */
#include "run/run_main.h"

int main(int argc, char** argv) { return Run_Main(argc, argv); }
