/*
 * Stands in for the StatusNotifierWatcher on the session bus, so tests can see which tray items
 * register and drive their menus. The constructor opens its own bus connection on a dedicated
 * thread running a private main context. serve exports the watcher object and requests the
 * well-known name there, and the method and property handlers then run on that thread, storing
 * items and list readers under mu and waking waiters through cv. On the test thread, waitForItem,
 * registrations and listReadsBy read that state, and settle waits for an item to answer one round
 * trip. menuPath, layout, event, post and aboutToShow call the item's menu from the calling thread
 * over the same connection.
 */
#include "tests/support/sni_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::test {

namespace {

// A method call. A failure fails the current test, or when why is given
// goes there instead.
GVariant* call(GDBusConnection* c, const std::string& bus, const std::string& path, const char* iface,
               const char* method, GVariant* params, const char* replyType, std::string* why = nullptr) {
    GError* err = nullptr;
    // Waits up to 10000 ms for the reply and returns null on any error. A null replyType leaves
    // the reply's type unchecked.
    GVariant* r = g_dbus_connection_call_sync(c, bus.c_str(), path.c_str(), iface, method, params,
                                              replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!r) {
        if (why) *why = std::string(method) + ": " + err->message;
        else ADD_FAILURE() << method << ": " << err->message;
        g_error_free(err);
    }
    return r;
}

GVariant* getLayout(GDBusConnection* c, const std::string& bus, const std::string& menu,
                    std::string* why = nullptr) {
    // GetLayout arguments: parent id 0 (the root), recursion depth 1 (its direct children only),
    // and no property names.
    const gchar* none[] = {nullptr};
    return call(c, bus, menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, 1, none),
                "(u(ia{sv}av))", why);
}

GVariant* getMenuPath(GDBusConnection* c, const SniWatcher::Item& item, std::string* why = nullptr) {
    return call(c, item.bus, item.path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)", why);
}

// Takes ownership of reply and unrefs it, so the caller must not touch reply afterwards.
std::string pathIn(GVariant* reply) {
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    std::string path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(reply);
    return path;
}

// Reads an item's menu path and then its menu's layout; "" when both
// answered, else the error.
std::string readMenuNow(GDBusConnection* c, const SniWatcher::Item& item) {
    std::string why;
    // The layout is asked for only when the menu path came back, so why holds the first error to
    // occur.
    if (GVariant* r = getMenuPath(c, item, &why)) {
        if (GVariant* layout = getLayout(c, item.bus, pathIn(r), &why)) g_variant_unref(layout);
    }
    return why;
}

const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";


}  // namespace

// Records who read the list in the watcher's next turn, once the answer is sent.
void SniWatcher::recordReader(const char* sender) {
    struct Read {
        SniWatcher* self;
        std::string sender;
    };
    // An idle source on ctx runs on the watcher thread only after the current handler has
    // returned. Read is freed by the destroy function whether or not the callback ran.
    GSource* later = g_idle_source_new();
    g_source_set_callback(
        later,
        [](gpointer p) -> gboolean {
            auto* r = static_cast<Read*>(p);
            {
                std::lock_guard lk(r->self->mu);
                r->self->readers.push_back(r->sender);
            }
            r->self->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        new Read{this, sender}, [](gpointer p) { delete static_cast<Read*>(p); });
    g_source_attach(later, ctx);
    g_source_unref(later);
}

SniWatcher::SniWatcher() {
    GError* err = nullptr;
    // The address comes from the environment, so a PrivateBus made before this object is the bus
    // used.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) {
        ADD_FAILURE() << "no session bus: " << err->message;
        g_error_free(err);
        return;
    }
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    // The thread takes ownership of address and frees it once connected.
    thread = std::thread([this, address] {
        // Making ctx the thread default before connecting ties the connection's handlers to ctx,
        // and so to this thread.
        g_main_context_push_thread_default(ctx);
        GError* e = nullptr;
        conn = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        g_free(address);
        // serve runs before ready is set, so the constructor returns only after the name has been
        // requested, or has failed.
        if (conn) serve();
        if (e) g_error_free(e);
        {
            std::lock_guard lk(mu);
            ready = true;
        }
        cv.notify_all();
        // Without a connection the loop never runs, and the thread ends at once.
        if (conn) g_main_loop_run(loop);
        g_main_context_pop_thread_default(ctx);
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ready; });
    if (!conn) ADD_FAILURE() << "cannot connect to the session bus";
}

SniWatcher::~SniWatcher() {
    if (loop) {
        // The quit is posted into ctx so that it runs on the watcher thread, which is the one
        // blocked in g_main_loop_run.
        g_main_context_invoke(
            ctx, [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
    }
    // The thread is joined before conn is used here, so no handler can run while the connection is
    // released and closed.
    if (thread.joinable()) thread.join();
    if (conn) {
        // Given up before the connection closes, so that a watcher started
        // next can take the name at once.
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
        if (r) g_variant_unref(r);
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
}

// On the watcher's thread: exports the watcher object, then takes its name.
void SniWatcher::serve() {
    // The handlers are plain lambdas without captures; each reaches the watcher through the user
    // data, which serve registers as this.
    static const GDBusInterfaceVTable vtable = {
        // method calls
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
            auto* self = static_cast<SniWatcher*>(data);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                const gchar* service = nullptr;
                g_variant_get(params, "(&s)", &service);
                Item item;
                // Items register either by object path or by bus name.
                if (service[0] == '/') {
                    // In the object path form the item lives at that path on the sender's unique
                    // name.
                    item = {sender, service};
                } else {
                    item = {service, "/StatusNotifierItem"};
                }
                // The menu is read before the reply is sent, while the item is still waiting on
                // its Register call. The string stays empty when both the path and the layout
                // answered, and otherwise holds the error.
                item.menuAtRegistration = readMenuNow(self->conn, item);
                // The reply goes out before the item is stored and waiters are woken, so
                // waitForItem returns only after the item has its answer.
                g_dbus_method_invocation_return_value(inv, nullptr);
                {
                    std::lock_guard lk(self->mu);
                    self->items.push_back(item);
                }
                self->cv.notify_all();
                return;
            }
            // Every other method, RegisterStatusNotifierHost among them, gets an empty reply and
            // is otherwise ignored.
            g_dbus_method_invocation_return_value(inv, nullptr);
        },
        // property reads
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer data) -> GVariant* {
            auto* self = static_cast<SniWatcher*>(data);
            if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // Any other property is taken as RegisteredStatusNotifierItems. The reader is recorded
            // by its sender name, and each entry is bus followed by path, for example ":1.5" and
            // "/StatusNotifierItem" give ":1.5/StatusNotifierItem".
            self->recordReader(sender);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            // The lock is held until return, so the list is built from one consistent view of
            // items.
            std::lock_guard lk(self->mu);
            for (auto& it : self->items) g_variant_builder_add(&b, "s", (it.bus + it.path).c_str());
            return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 got = 0;
    if (r) {
        g_variant_get(r, "(u)", &got);
        g_variant_unref(r);
    }
    // A reply of 1 means this connection is now the primary owner; any other value, or no reply at
    // all, fails the test.
    if (got != 1) ADD_FAILURE() << "cannot own org.kde.StatusNotifierWatcher";
}

std::optional<SniWatcher::Item> SniWatcher::waitForItem(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    // Returns the first item that registered, not the newest; registrations() counts the later
    // ones.
    if (!cv.wait_for(lk, timeout, [&] { return !items.empty(); })) return std::nullopt;
    return items.front();
}

size_t SniWatcher::registrations() {
    std::lock_guard lk(mu);
    return items.size();
}

int SniWatcher::listReadsBy(const std::string& bus) {
    std::lock_guard lk(mu);
    // Readers are recorded by sender, so bus must be given as the reader's unique name for it to
    // match.
    return static_cast<int>(std::count(readers.begin(), readers.end(), bus));
}

void SniWatcher::settle(const Item& item) {
    if (!conn) return;
    // The call is made and its answer heard on the watcher's thread, so that
    // the calls that came before that answer are served first.
    struct Settling {
        SniWatcher* self;
        // s lives on this stack frame; the wait below returns only once the callback has set done,
        // so the pointer handed to ctx stays valid throughout.
        const Item& item;
        bool done = false;
        std::string error;
    } s{this, item};
    g_main_context_invoke(
        ctx,
        [](gpointer p) -> gboolean {
            auto* s = static_cast<Settling*>(p);
            // Any property will do: the item answers it on its main loop.
            g_dbus_connection_call(
                s->self->conn, s->item.bus.c_str(), s->item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                [](GObject* source, GAsyncResult* res, gpointer p) {
                    auto* s = static_cast<Settling*>(p);
                    SniWatcher* self = s->self;
                    GError* err = nullptr;
                    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
                    {
                        std::lock_guard lk(self->mu);
                        if (r) g_variant_unref(r);
                        if (err) s->error = err->message;
                        s->done = true;
                    }
                    if (err) g_error_free(err);
                    self->cv.notify_all();
                },
                s);
            return G_SOURCE_REMOVE;
        },
        &s);
    std::unique_lock lk(mu);
    // The wait has no timeout of its own; it ends when the call answers, fails, or times out in
    // GDBus.
    cv.wait(lk, [&] { return s.done; });
    if (!s.error.empty()) ADD_FAILURE() << "settling: " << s.error;
}

std::string SniWatcher::menuPath(const Item& item) {
    GVariant* r = getMenuPath(conn, item);
    // A failed Get has already failed the test; an empty path is returned then.
    return r ? pathIn(r) : "";
}

std::vector<DbusMenuRow> SniWatcher::layout(const Item& item, const std::string& menu) {
    std::vector<DbusMenuRow> rows;
    GVariant* r = getLayout(conn, item.bus, menu);
    if (!r) return rows;
    // The reply has type (u(ia{sv}av)): child 1 is the root item, and the root's child 2 is the
    // array of children, each boxed in a variant as (ia{sv}av).
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        DbusMenuRow row;
        GVariant* props = nullptr;
        // nullptr skips each child's own children array.
        g_variant_get(child, "(i@a{sv}av)", &row.id, &props, nullptr);
        const gchar* s = nullptr;
        if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
        // b starts TRUE, but row.enabled is set only when the item sends an enabled property;
        // otherwise the row keeps its default.
        gboolean b = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &b)) row.enabled = b;
        if (g_variant_lookup(props, "type", "&s", &s)) row.separator = g_strcmp0(s, "separator") == 0;
        gboolean visible = TRUE;
        // A row without a visible property counts as visible. Hidden rows are left out of the
        // result.
        g_variant_lookup(props, "visible", "b", &visible);
        if (visible) rows.push_back(row);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return rows;
}

bool SniWatcher::event(const Item& item, const std::string& menu, int id, const char* name) {
    GVariant* r = call(conn, item.bus, menu, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u), nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

bool SniWatcher::post(const Item& item, const std::string& menu, int id, const char* name) {
    GDBusMessage* m = g_dbus_message_new_method_call(item.bus.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event");
    // Carries the same body as event, but no reply is expected.
    g_dbus_message_set_body(m, g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u));
    g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    GError* err = nullptr;
    // Returns once the message is queued, without waiting for the item to handle the event; event
    // waits for its reply instead.
    bool sent = g_dbus_connection_send_message(conn, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &err);
    g_object_unref(m);
    if (!sent) {
        ADD_FAILURE() << "Event: " << err->message;
        g_error_free(err);
    }
    return sent;
}

bool SniWatcher::aboutToShow(const Item& item, const std::string& menu, int id) {
    // The reply's type is not checked; only whether a reply came back counts.
    GVariant* r = call(conn, item.bus, menu, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", id),
                       nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

}  // namespace qm::test
