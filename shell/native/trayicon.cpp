#include "shell/native/trayicon.h"

#include <libayatana-appindicator/app-indicator.h>

#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace qm {

namespace {

// The two colours an icon is drawn in when the tray names none: those of
// GTK's default light and dark themes' text.
constexpr Rgb kLight{0xee, 0xee, 0xec};
constexpr Rgb kDark{0x2e, 0x34, 0x36};

// Pixels of the picture closer than this to a clear pixel on screen may
// cover it, whatever rounding the tray's placement of the picture does.
constexpr int kMargin = 2;

double linear(uint8_t v) {
    double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

double luminance(Rgb c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); }

double contrast(Rgb a, Rgb b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb standOut(Rgb background) {
    return contrast(kLight, background) >= contrast(kDark, background) ? kLight : kDark;
}

std::optional<Rgb> trayForeground(std::span<const unsigned long> items) {
    if (items.size() < 3) return std::nullopt;
    // Each channel is 16 bits wide; its high byte is the 8-bit value.
    auto channel = [](unsigned long v) { return static_cast<uint8_t>((v & 0xffff) >> 8); };
    return Rgb{channel(items[0]), channel(items[1]), channel(items[2])};
}

std::optional<Rgb> backgroundBehind(const GdkPixbuf* screen, const GdkPixbuf* picture, int x, int y) {
    const int sw = gdk_pixbuf_get_width(screen), sh = gdk_pixbuf_get_height(screen);
    const int sn = gdk_pixbuf_get_n_channels(screen), ss = gdk_pixbuf_get_rowstride(screen);
    const guchar* sp = gdk_pixbuf_read_pixels(screen);
    const int pw = gdk_pixbuf_get_width(picture), ph = gdk_pixbuf_get_height(picture);
    const int pn = gdk_pixbuf_get_n_channels(picture), ps = gdk_pixbuf_get_rowstride(picture);
    const guchar* pp = gdk_pixbuf_read_pixels(picture);
    const bool alpha = gdk_pixbuf_get_has_alpha(picture);

    // covered(px, py): a picture pixel within the margin of (px, py) is not clear.
    auto covered = [&](int px, int py) {
        for (int j = std::max(0, py - kMargin); j <= std::min(ph - 1, py + kMargin); j++)
            for (int i = std::max(0, px - kMargin); i <= std::min(pw - 1, px + kMargin); i++)
                if (!alpha || pp[j * ps + i * pn + 3] != 0) return true;
        return false;
    };
    std::vector<Rgb> clear;
    for (int j = 0; j < sh; j++)
        for (int i = 0; i < sw; i++) {
            if (covered(i - x, j - y)) continue;
            const guchar* p = sp + j * ss + i * sn;
            clear.push_back(Rgb{p[0], p[1], p[2]});
        }
    if (clear.empty()) return std::nullopt;
    auto mid = clear.begin() + clear.size() / 2;
    std::nth_element(clear.begin(), mid, clear.end(),
                     [](Rgb a, Rgb b) { return luminance(a) < luminance(b); });
    return *mid;
}

GdkPixbuf* tinted(const GdkPixbuf* picture, int size, Rgb colour) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(picture, size, size, GDK_INTERP_HYPER);
    if (!gdk_pixbuf_get_has_alpha(scaled)) {
        GdkPixbuf* withAlpha = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
        g_object_unref(scaled);
        scaled = withAlpha;
    }
    const int n = gdk_pixbuf_get_n_channels(scaled), stride = gdk_pixbuf_get_rowstride(scaled);
    guchar* px = gdk_pixbuf_get_pixels(scaled);
    for (int j = 0; j < size; j++)
        for (int i = 0; i < size; i++) {
            guchar* p = px + j * stride + i * n;
            p[0] = colour.r;
            p[1] = colour.g;
            p[2] = colour.b;
        }
    return scaled;
}

GdkPixbuf* decodePNG(const std::vector<unsigned char>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    // Closed in any case: a loader must be closed before it goes away.
    GdkPixbuf* picture = nullptr;
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) picture = gdk_pixbuf_loader_get_pixbuf(loader);
    if (picture) g_object_ref(picture);
    g_object_unref(loader);
    return picture;
}

namespace {

// The picture as SVG: every run of pixels of one alpha in a row is a
// rectangle, and the rectangles of one alpha make one path. The paths are
// filled with the current colour of the class ColorScheme-Text, black until
// a host restyles it (as KDE's does); GTK fills the paths of a symbolic SVG
// with its foreground colour.
std::string svgOf(const GdkPixbuf* picture) {
    const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
    const int n = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* px = gdk_pixbuf_read_pixels(picture);
    const bool hasAlpha = gdk_pixbuf_get_has_alpha(picture);
    auto alpha = [&](int x, int y) { return hasAlpha ? px[y * stride + x * n + 3] : 255; };
    std::map<int, std::string> paths;  // by alpha
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w;) {
            int a = alpha(x, y), end = x + 1;
            while (end < w && alpha(end, y) == a) end++;
            if (a) paths[a] += fmt::format("M{} {}h{}v1h-{}z", x, y, end - x, end - x);
            x = end;
        }
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n"
        "<style type=\"text/css\" id=\"current-color-scheme\">.ColorScheme-Text {{ color:#000000; }}</style>\n",
        w, h);
    for (const auto& [a, d] : paths)
        svg += fmt::format("<path class=\"ColorScheme-Text\" style=\"fill:currentColor\" fill-opacity=\"{:.4f}\" "
                           "d=\"{}\"/>\n",
                           a / 255.0, d);
    return svg + "</svg>\n";
}

}  // namespace

bool writeHostIcons(const std::string& dir, const std::vector<unsigned char>& png) {
    GdkPixbuf* picture = decodePNG(png);
    if (!picture) return false;
    std::string svg = svgOf(picture);
    g_object_unref(picture);
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) return false;
    const std::string base = dir + "/" + kTrayIconName;
    g_unlink((base + ".png").c_str());

    // g_file_set_contents writes a temporary file and renames it into place,
    // so a host reading one never sees half of it.
    auto write = [](const std::string& path, const void* data, size_t len) {
        return g_file_set_contents(path.c_str(), static_cast<const char*>(data), static_cast<gssize>(len),
                                   nullptr) != FALSE;
    };
    bool symbolic = write(base + ".symbolic.png", png.data(), png.size());
    bool vector = write(base + ".svg", svg.data(), svg.size());
    return symbolic && vector;
}

namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is GTK 3's only XEmbed tray icon

// The XEmbed fallback of one tray icon. Touched on the main thread only.
struct XembedIcon {
    GdkPixbuf* picture = nullptr;   // the decoded PNG; null when it would not decode
    GtkStatusIcon* icon = nullptr;  // while fallen back
    GdkPixbuf* drawn = nullptr;     // what the icon shows now
    int size = 22;                  // the size the tray gives the icon
    Rgb colour = kDark;             // the colour it is drawn in
    Window window = 0;              // the icon's X window while docked
    Window manager = 0;             // the tray manager whose colours are followed
    guint pending = 0;              // the source of a look at the tray to come
};

void draw(XembedIcon* x) {
    if (!x->picture) return;
    if (x->drawn) g_object_unref(x->drawn);
    x->drawn = tinted(x->picture, x->size, x->colour);
    gtk_status_icon_set_from_pixbuf(x->icon, x->drawn);
}

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
Atom atom(const char* name) { return gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), name); }

// The window of the tray manager of the default screen, or 0.
Window trayManager() {
    int screen = gdk_x11_screen_get_screen_number(gdk_screen_get_default());
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    return XGetSelectionOwner(xdisplay(), atom(selection.c_str()));
}

// The foreground colour the tray manager names, if any. The manager may go
// away at any moment, so X errors are expected and ignored.
std::optional<Rgb> trayColour(Window manager) {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(xdisplay(), manager, atom("_NET_SYSTEM_TRAY_COLORS"), 0, 12, False,
                                    XA_CARDINAL, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    std::optional<Rgb> fg;
    if (status == Success && data && type == XA_CARDINAL && format == 32)
        fg = trayForeground({reinterpret_cast<const unsigned long*>(data), count});
    if (data) XFree(data);
    return fg;
}

// Follows the property changes of the tray manager's window. GTK's own tray
// code selects the same events there, so neither undoes the other.
void follow(XembedIcon* x, Window manager) {
    if (manager == x->manager) return;
    x->manager = manager;
    if (!manager) return;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XSelectInput(xdisplay(), manager, StructureNotifyMask | PropertyChangeMask);
    gdk_x11_display_error_trap_pop_ignored(display);
}

// Chooses the icon's colour from the tray: its named foreground, or else what
// stands out from the pixels behind the icon. Redraws when it changed.
void look(XembedIcon* x) {
    if (!x->icon || !x->drawn || !gtk_status_icon_is_embedded(x->icon)) return;
    x->window = gtk_status_icon_get_x11_window_id(x->icon);
    Window manager = trayManager();
    follow(x, manager);
    std::optional<Rgb> want = manager ? trayColour(manager) : std::nullopt;
    if (!want) {
        GdkScreen* screen = nullptr;
        GdkRectangle area;
        if (!gtk_status_icon_get_geometry(x->icon, &screen, &area, nullptr)) return;
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(gdk_screen_get_root_window(screen), area.x, area.y, area.width, area.height);
        if (!shot) return;
        // The icon's image is centred in its window.
        int size = gdk_pixbuf_get_width(x->drawn);
        auto background = backgroundBehind(shot, x->drawn, (area.width - size) / 2, (area.height - size) / 2);
        g_object_unref(shot);
        if (!background) return;
        want = standOut(*background);
    }
    if (*want == x->colour) return;
    x->colour = *want;
    draw(x);
}

// Looks at the tray a little later, once it has finished drawing; triggers
// that come meanwhile are served by the same look.
void lookSoon(XembedIcon* x) {
    if (x->pending) return;
    x->pending = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            auto* x = static_cast<XembedIcon*>(data);
            x->pending = 0;
            look(x);
            return G_SOURCE_REMOVE;
        },
        x);
}

// Sees the X events that may change the colour: the tray manager's colours
// changing, and the icon's window uncovered or drawn anew by the tray.
GdkFilterReturn onXEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* x = static_cast<XembedIcon*>(data);
    const auto* e = static_cast<const XEvent*>(xevent);
    bool exposed = e->type == Expose && x->window && e->xexpose.window == x->window && e->xexpose.count == 0;
    bool recoloured = e->type == PropertyNotify && x->manager && e->xproperty.window == x->manager &&
                      e->xproperty.atom == atom("_NET_SYSTEM_TRAY_COLORS");
    if (exposed || recoloured) lookSoon(x);
    return GDK_FILTER_CONTINUE;
}

void onEmbedded(GtkStatusIcon*, GParamSpec*, gpointer data) { lookSoon(static_cast<XembedIcon*>(data)); }

gboolean onSizeChanged(GtkStatusIcon*, gint size, gpointer data) {
    auto* x = static_cast<XembedIcon*>(data);
    if (size <= 0) return FALSE;
    x->size = size;
    draw(x);
    lookSoon(x);
    return TRUE;
}

void popUp(GtkStatusIcon* icon, guint button, guint32 time, gpointer indicator) {
    GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
    if (menu) gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void onActivate(GtkStatusIcon* icon, gpointer indicator) {
    popUp(icon, 1, gtk_get_current_event_time(), indicator);
}

}  // namespace

}  // namespace qm

// The application indicator with the XEmbed fallback above in place of the
// library's own, which draws the icon by name in the toolkit's colours.
struct QmTrayIcon {
    AppIndicator parent;
    qm::XembedIcon* x;
};
struct QmTrayIconClass {
    AppIndicatorClass parent;
};

G_DEFINE_TYPE(QmTrayIcon, qm_tray_icon, APP_INDICATOR_TYPE)

namespace qm {
namespace {

XembedIcon* xembedOf(AppIndicator* indicator) { return reinterpret_cast<QmTrayIcon*>(indicator)->x; }

GtkStatusIcon* fallback(AppIndicator* indicator) {
    XembedIcon* x = xembedOf(indicator);
    x->icon = gtk_status_icon_new();
    gtk_status_icon_set_name(x->icon, app_indicator_get_id(indicator));
    gtk_status_icon_set_title(x->icon, app_indicator_get_title(indicator));
    gtk_status_icon_set_tooltip_text(x->icon, app_indicator_get_title(indicator));
    g_signal_connect(x->icon, "activate", G_CALLBACK(onActivate), indicator);
    g_signal_connect(x->icon, "popup-menu", G_CALLBACK(popUp), indicator);
    g_signal_connect(x->icon, "size-changed", G_CALLBACK(onSizeChanged), x);
    g_signal_connect(x->icon, "notify::embedded", G_CALLBACK(onEmbedded), x);
    gdk_window_add_filter(nullptr, onXEvent, x);
    draw(x);
    gtk_status_icon_set_visible(x->icon, TRUE);
    return x->icon;
}

void unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    XembedIcon* x = xembedOf(indicator);
    gdk_window_remove_filter(nullptr, onXEvent, x);
    if (x->pending) g_source_remove(x->pending);
    x->pending = 0;
    g_signal_handlers_disconnect_by_data(icon, x);
    g_signal_handlers_disconnect_by_data(icon, indicator);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
    x->icon = nullptr;
    x->window = 0;
    x->manager = 0;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace qm

static void qm_tray_icon_init(QmTrayIcon* self) { self->x = new qm::XembedIcon; }

static void qm_tray_icon_finalize(GObject* object) {
    auto* self = reinterpret_cast<QmTrayIcon*>(object);
    if (self->x->icon) qm::unfallback(APP_INDICATOR(object), self->x->icon);
    if (self->x->drawn) g_object_unref(self->x->drawn);
    if (self->x->picture) g_object_unref(self->x->picture);
    delete self->x;
    G_OBJECT_CLASS(qm_tray_icon_parent_class)->finalize(object);
}

static void qm_tray_icon_class_init(QmTrayIconClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qm_tray_icon_finalize;
    klass->parent.fallback = qm::fallback;
    klass->parent.unfallback = qm::unfallback;
}

namespace qm {

AppIndicator* newTrayIcon(const char* id, const char* title, const std::string& dir,
                          const std::vector<unsigned char>& png) {
    auto* indicator = static_cast<AppIndicator*>(g_object_new(qm_tray_icon_get_type(), "id", id, "category",
                                                              "ApplicationStatus", "icon-name", kTrayIconName,
                                                              "icon-theme-path", dir.c_str(), "title", title,
                                                              nullptr));
    xembedOf(indicator)->picture = decodePNG(png);
    return indicator;
}

}  // namespace qm
