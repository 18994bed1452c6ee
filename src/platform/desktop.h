// Opening a link or a folder with the desktop's opener program, xdg-open,
// found on PATH the way a shell finds a program by name. Both calls block
// until xdg-open exits.
#pragma once

#include <string>
#include <string_view>

#include "platform/environment.h"

namespace brimvale {

// Runs `xdg-open target` with standard output and error discarded and
// standard input inherited, and waits for it. True only when it exited
// normally with status 0; false when it could not be found or started,
// exited with another status or was ended by a signal.
bool open_with_desktop(std::string_view target, const EnvLookup& env = process_env());

// Opens a folder for `path` in the file manager: the nearest directory
// among the lexically normalised path and its ancestors (following links),
// so a file is never opened itself. Runs `xdg-open folder` with all three
// standard streams inherited and waits for it. True when it could be
// started and waited for, whatever its exit status; false when it could not
// be started or no folder was found (a relative path none of whose
// ancestors exists).
bool reveal_in_file_manager(std::string_view path, const EnvLookup& env = process_env());

// The folder reveal_in_file_manager() shows for `path` ("" for none).
// Exposed for tests.
std::string folder_to_reveal(std::string_view path);

// The single argument given to xdg-open for `target`: the target itself, or
// with "./" in front when it begins with "-", so it is never read as an
// option. Exposed for tests.
std::string opener_argument(std::string_view target);

}  // namespace brimvale
