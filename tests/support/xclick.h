// A left click at a point of the screen, made with the XTEST extension as
// if by the pointer: it moves there first, so that what is under it sees the
// pointer arrive before the button.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace qm::test {

inline void clickAt(Display* d, int rootX, int rootY) {
    XTestFakeMotionEvent(d, -1, rootX, rootY, 0);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
}

}  // namespace qm::test
