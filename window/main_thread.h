// Work handed to GTK's main thread, where every GTK call of the program runs.
#pragma once

#include <functional>

namespace qm {

// Queues fn to run on GTK's main thread, after the work queued before it.
// Safe from any thread; fn runs once the main loop next turns.
void onMain(std::function<void()> fn);

}  // namespace qm
