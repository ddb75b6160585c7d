// An X server of the test's own, for tests that send input to their windows
// or take pictures of them. On the display of the whole test run, the
// windows of tests running at the same time come and go on top of this
// test's own: the pointer that the input moves lands on theirs, and the
// toolkit then drops the click, or the click reaches their window instead.
#pragma once

#include "tests/support/daemon.h"

namespace qm::test {

// Starts an Xvfb on a free display and points DISPLAY at it; make it before
// the process (or a child it starts) opens the display. The server is
// stopped when the object goes away. Fails the current test when it cannot
// start.
struct PrivateDisplay {
    PrivateDisplay();
    std::string name() const { return ":" + d.line(); }
    Daemon d;
};

}  // namespace qm::test
