#include "window/main_thread.h"

#include <glib.h>

namespace qm {

void onMain(std::function<void()> fn) {
    // Idle sources of one priority run in the order they were added.
    auto* box = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace qm
