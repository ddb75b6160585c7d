#include "tests/support/private_display.h"

#include <cstdlib>

namespace qm::test {

// Xvfb picks a free display itself and prints its number (-displayfd), so
// tests starting servers at the same moment never race for one. -noreset:
// a client that connects while the server resets after its last one left
// would be dropped.
PrivateDisplay::PrivateDisplay()
    : d({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}) {
    if (!d.line().empty()) setenv("DISPLAY", name().c_str(), 1);
}

}  // namespace qm::test
