// norvane-publish, the publisher's tool: keys, and building, refreshing and verifying a signed
// location in a directory.
#pragma once

// Runs the command line. Returns the exit status: 0 done; 1 failed; 2 a usage error; verify
// returns the client's result code of the first check that failed.
int Publish_Main(int argc, char** argv);
