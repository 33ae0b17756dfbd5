// The library's one log function. The line goes to the platform logger under the tag
// "QuorinScript.TurboModule", byte for byte (invalid UTF-8 repaired to U+FFFD), at `level`.
#pragma once

#include <string>

namespace logging {

// Callable from any thread. Writes nothing when the platform logger has the level disabled.
// Throws std::out_of_range for a level outside 0 to 3, and the matching framework exception when
// the logger's level query reports an error; an error while writing is swallowed. A failure to
// reach the platform logger ends the process.
void log(int level, const std::string& message);

}  // namespace logging
