// The socket option that lets every Quillmere on one computer (and tests
// that run side by side) listen on the one discovery port.
#pragma once

#include "sync/error.h"

namespace qm {

// Sets SO_REUSEADDR and then SO_REUSEPORT on an unbound socket. When the
// first fails the second is not tried; the first error met is returned.
Status reuseAddr(int fd);

}  // namespace qm
