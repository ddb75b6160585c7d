// Loaded with LD_PRELOAD into a program with a tray icon: the application
// indicator library's look-up of the session bus ends half a second late,
// after the library has seen a StatusNotifier watcher that is already there,
// as happens now and then on a busy machine. Every other look-up is as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

typedef struct {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source;
    GAsyncResult* result;
} Late;

static gboolean deliver(gpointer p) {
    Late* late = p;
    late->callback(late->source, late->result, late->data);
    g_object_unref(late->result);
    g_free(late);
    return G_SOURCE_REMOVE;
}

static void arrived(GObject* source, GAsyncResult* result, gpointer p) {
    Late* late = p;
    late->source = source;
    late->result = g_object_ref(result);
    g_timeout_add(500, deliver, late);
}

// Whether code at address lies in the application indicator library.
static gboolean inIndicator(gpointer address) {
    Dl_info info;
    return dladdr(address, &info) && info.dli_fname && strstr(info.dli_fname, "appindicator");
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    void (*real)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer) = dlsym(RTLD_NEXT, "g_bus_get");
    if (callback && inIndicator((gpointer)callback)) {
        Late* late = g_new0(Late, 1);
        late->callback = callback;
        late->data = data;
        real(type, cancellable, arrived, late);
        return;
    }
    real(type, cancellable, callback, data);
}
