#include "shell/native/qmtray.h"

#include "shell/native/trayicon.h"
#include "shell/shell.h"
#include "sync/log.h"
#include "window/main_thread.h"
#include "window/ui.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

QMTray* trayInstance = nullptr;

namespace {

constexpr const char* kTagKey = "qm-tag";
// The tray icon's object path, which the library makes of the icon's ID, and
// where its menu is exported: under the icon's own path.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/quillmere";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/quillmere/Menu";

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The integer at the start of a field: leading white space and one sign
// skipped, then the decimal digits; 0 when there are none, clamped to 32 bits.
int32_t leadingInt(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    constexpr long long limit = static_cast<long long>(INT_MAX) + 1;
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) v = std::min(v * 10 + (s[i] - '0'), limit);
    v = neg ? -v : std::min(v, limit - 1);
    return static_cast<int32_t>(v);
}

// The truth value of a field: after white space, one sign and leading zeros,
// true when it starts with Y, y, T, t or a digit 1-9 ("1" true, "0" false).
bool leadingBool(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    while (i < s.size() && s[i] == '0') i++;
    if (i == s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// With a StatusNotifier host, the menu lives in the host and only its
// exported copy reports opening and closing (and choosing happens there too).
gboolean onRootEvent(DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer) {
    if (!trayInstance->hosted) return FALSE;
    if (std::strcmp(name, "opened") == 0) trayInstance->menuWillOpen();
    if (std::strcmp(name, "closed") == 0) trayInstance->menuDidClose();
    return FALSE;
}

gboolean onRootAboutToShow(DbusmenuMenuitem*, gpointer) {
    if (trayInstance->hosted) trayInstance->menuNeedsUpdate();
    return FALSE;
}

// Without a host (the XEmbed fallback) the GtkMenu itself pops up.
void onMenuShow(GtkWidget*, gpointer) {
    if (trayInstance->hosted) return;
    trayInstance->menuNeedsUpdate();
    trayInstance->menuWillOpen();
}

void onMenuHide(GtkWidget*, gpointer) {
    if (!trayInstance->hosted) trayInstance->menuDidClose();
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer) {
    QMTray* t = trayInstance;
    if (t->hosted == static_cast<bool>(connected)) return;
    t->hosted = connected;
    // Whatever showed the menu before is gone with the switch.
    if (t->open) t->menuDidClose();
}

void onItemActivate(GtkMenuItem* item, gpointer) { trayInstance->clicked(item); }

// Hands the menu to the tray icon. The icon registers with a StatusNotifier
// watcher, or falls back to XEmbed, only once it has a menu.
void giveMenu(QMTray* t, DbusmenuServer* server) {
    app_indicator_set_menu(t->item, t->menu);
    // The exported copy of the menu: its root item hears the host's events.
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    if (root) {
        g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(onRootEvent), nullptr);
        g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(onRootAboutToShow), nullptr);
        g_object_unref(root);
    }
}

// The library looks up the session bus and starts watching for a
// StatusNotifier watcher at once when the icon is made, and makes its proxy
// to a watcher it sees with the bus it looked up, unchecked: when the watcher
// is seen first, the proxy is never made ("g_dbus_proxy_new: assertion
// 'G_IS_DBUS_CONNECTION (connection)' failed"), and the icon neither
// registers nor falls back until that watcher goes away (one that comes
// later, or comes back, gets the icon from the library). So once the icon has
// its menu, the tray waits for the icon's own object to answer on the bus
// (the library exports it as soon as it has its bus, and in the same step
// asks the watcher it has a proxy to, if any, to register the icon), then
// reads the watcher's list of items, and registers the icon itself only when
// the list lacks it. The library's own request goes out on the same
// connection ahead of that reading: with the export, or once its proxy is
// made, which began when it saw the watcher, before the tray's round trip
// did. So the watcher has served it by then (only a watcher that appears
// just then may be asked twice).
// Should the library never get its bus, the asking ends after a minute.
constexpr int kAskEveryMs = 100;
constexpr int kAskAtMost = 600;
int asked = 0;  // main thread only

void makeSureRegistered(GDBusConnection* bus);

void onItemRegistered(GObject* source, GAsyncResult* res, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    // The watcher went away meanwhile: the library shows the XEmbed icon.
    if (!reply) return;
    g_variant_unref(reply);
    onConnectionChanged(trayInstance->item, TRUE, nullptr);
}

// Whether a watcher's list of items names one of this connection: an entry
// is the item's bus name, with its object path after it.
bool listsOurs(GVariant* items, const char* busName) {
    const size_t n = std::strlen(busName);
    GVariantIter it;
    g_variant_iter_init(&it, items);
    const gchar* entry = nullptr;
    while (g_variant_iter_next(&it, "&s", &entry)) {
        if (std::strncmp(entry, busName, n) == 0 && (entry[n] == '\0' || entry[n] == '/')) return true;
    }
    return false;
}

void onItemsListed(GObject* source, GAsyncResult* res, gpointer) {
    auto* bus = G_DBUS_CONNECTION(source);
    GVariant* reply = g_dbus_connection_call_finish(bus, res, nullptr);
    // With no watcher, the library waits for one and shows the XEmbed icon meanwhile.
    if (!reply) return;
    GVariant* items = nullptr;
    g_variant_get(reply, "(v)", &items);
    bool listed = g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY) &&
                  listsOurs(items, g_dbus_connection_get_unique_name(bus));
    g_variant_unref(items);
    g_variant_unref(reply);
    if (listed) return;
    g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                           g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           onItemRegistered, nullptr);
}

void onItemAnswered(GObject* source, GAsyncResult* res, gpointer) {
    auto* bus = G_DBUS_CONNECTION(source);
    GVariant* reply = g_dbus_connection_call_finish(bus, res, nullptr);
    if (!reply) {
        // Not exported yet: the library's bus has not come. Ask again shortly.
        if (++asked >= kAskAtMost) return;
        g_timeout_add(
            kAskEveryMs,
            [](gpointer b) -> gboolean {
                makeSureRegistered(static_cast<GDBusConnection*>(b));
                return G_SOURCE_REMOVE;
            },
            bus);
        return;
    }
    g_variant_unref(reply);
    g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, onItemsListed,
                           nullptr);
}

void makeSureRegistered(GDBusConnection* bus) {
    g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), kItemPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onItemAnswered, nullptr);
}

// The menu's object goes on the bus only once the bus connection is ready,
// and a host reads the menu as soon as the icon registers. So the icon gets
// its menu (and may register) only when the menu's object announces its
// first layout on the bus, which it does right after it is exported.
struct MenuExport {
    QMTray* tray;
    DbusmenuServer* server;
    GDBusConnection* bus;
    guint subscription = 0;
};

void onMenuExported(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    gpointer data) {
    auto* e = static_cast<MenuExport*>(data);
    if (!e->subscription) return;
    QMTray* t = e->tray;
    DbusmenuServer* server = e->server;
    // The subscription frees e as it goes.
    GDBusConnection* bus = e->bus;
    g_dbus_connection_signal_unsubscribe(bus, std::exchange(e->subscription, 0));
    giveMenu(t, server);
    makeSureRegistered(bus);
}

void setup(const std::vector<unsigned char>& png) {
    auto* t = new QMTray;
    trayInstance = t;
    // The session bus is connected before the icon is made, so that the
    // icon's own look-up of it ends at once.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private icon folder, for the host to read the icon from.
    std::string themeDir = std::string(g_get_user_runtime_dir()) + "/quillmere/icons";
    if (!writeHostIcons(themeDir, png)) logf("tray: cannot write the icon files in {}", themeDir);
    t->item = newTrayIcon("quillmere", "Quillmere", themeDir, png);
    app_indicator_set_status(t->item, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(t->item, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnectionChanged),
                     nullptr);

    t->menu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    g_signal_connect(t->menu, "show", G_CALLBACK(onMenuShow), nullptr);
    g_signal_connect(t->menu, "hide", G_CALLBACK(onMenuHide), nullptr);

    // The icon's exporter, made here (at the path the icon would give it) so
    // that its export can be awaited. Both live as long as the process.
    auto* server = dbusmenu_server_new(kMenuPath);
    g_object_set(t->item, "dbus-menu-server", server, nullptr);
    if (!bus) {
        // No session bus: no host either, and the XEmbed icon needs the menu.
        giveMenu(t, server);
        return;
    }
    // Subscribed before the exporter can reach the bus (it gets the
    // connection in a later turn of the main loop), so its first
    // announcement is never missed.
    auto* e = new MenuExport{t, server, bus};
    e->subscription = g_dbus_connection_signal_subscribe(
        bus, g_dbus_connection_get_unique_name(bus), "com.canonical.dbusmenu", "LayoutUpdated", kMenuPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onMenuExported, e, [](gpointer p) { delete static_cast<MenuExport*>(p); });
}

}  // namespace

int32_t menuItemTag(GtkMenuItem* item) {
    return static_cast<int32_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kTagKey)));
}

void QMTray::clicked(GtkMenuItem* sender) {
    // A host may send activations for disabled items over D-Bus; a disabled
    // row is never a choice.
    if (!gtk_widget_get_sensitive(GTK_WIDGET(sender))) return;
    qmTrayClicked(menuItemTag(sender));
}

void QMTray::applySpec(const std::string& items) {
    GList* old = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(old);

    for (std::string_view record : split(items, '\x1e')) {
        if (record.empty()) continue;
        auto fields = split(record, '\x1f');
        if (fields.size() < 3) continue;
        GtkWidget* w;
        if (fields[2].empty()) {
            w = gtk_separator_menu_item_new();
        } else {
            w = gtk_menu_item_new_with_label(std::string(fields[2]).c_str());
            g_object_set_data(G_OBJECT(w), kTagKey, GINT_TO_POINTER(leadingInt(fields[0])));
            gtk_widget_set_sensitive(w, leadingBool(fields[1]));
            g_signal_connect(w, "activate", G_CALLBACK(onItemActivate), nullptr);
        }
        gtk_widget_show(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
}

void QMTray::applyPending() {
    if (!pending) return;
    std::string items = std::move(*pending);
    pending.reset();
    applySpec(items);
}

void QMTray::menuNeedsUpdate() { applyPending(); }

void QMTray::menuWillOpen() { open = true; }

void QMTray::menuDidClose() {
    open = false;
    // Apply in a later turn of the main loop, never inside the closing; when
    // the menu opened again meanwhile, the next close applies it.
    onMain([this] {
        if (!open) applyPending();
    });
}

}  // namespace qm

using qm::onMain;
using qm::trayInstance;

extern "C" void qmSetup(const void* bytes, int length) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::vector<unsigned char> png(b, b + (length > 0 ? length : 0));
    onMain([png = std::move(png)] { qm::setup(png); });
}

extern "C" void qmMenu(const char* items) {
    // Text that is not UTF-8 gives no specification: whatever was pending is
    // discarded and the menu keeps its items.
    std::optional<std::string> text;
    if (g_utf8_validate(items, -1, nullptr)) text = items;
    onMain([text = std::move(text)] {
        if (!trayInstance) return;
        trayInstance->pending = text;
        if (!trayInstance->open) trayInstance->applyPending();
    });
}

extern "C" void qmQuit(void) {
    onMain([] { gtk_main_quit(); });
}

extern "C" void qmActivate(void) { onMain(qm::presentWindow); }
