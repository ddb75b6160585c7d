// The shell's process-wide state, set once by start-up.
#include "shell/shell.h"

namespace qm {

std::string dataDir;
std::shared_ptr<Engine> engine;
bool openWindowAtStart = false;
bool setupDoneAtStart = false;

}  // namespace qm
