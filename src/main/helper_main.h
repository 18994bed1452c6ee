// The helper's start-up and main loop, called by main().
#pragma once

namespace brimvale {

// Runs the helper with the process's command line and environment.
// Returns the exit status for "--version"; every other end of the process
// (a running helper found, no free port, the housekeeping exit, a broken
// Lifecycle lock) leaves through _exit with the status of its HelperEnd.
int helper_main(int argc, char** argv);

}  // namespace brimvale
