// The tray icon's picture: the colour chosen against a tray, the pixels read
// as the tray's background, and the files a StatusNotifier host recolours.
#include "assets/assets.h"
#include "shell/native/trayicon.h"
#include "tests/support/tmpdir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm {

// Colours print as #rrggbb (found by argument lookup, so in namespace qm).
static std::ostream& operator<<(std::ostream& os, Rgb c) {
    return os << fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

namespace {

using test::readFile;
using test::writeFile;

std::vector<unsigned char> iconPNG() {
    auto icon = assets::trayIcon();
    return {icon.begin(), icon.end()};
}

GdkPixbuf* picture() {
    auto png = iconPNG();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    auto* p = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
    return p;
}

TEST(TrayIconColour, StandsOutFromTheBackground) {
    struct Case {
        Rgb background;
        bool light;  // a light icon is wanted
    };
    const Case cases[] = {
        {{0, 0, 0}, true},          {{0x35, 0x35, 0x35}, true}, {{0x00, 0x00, 0xff}, true},
        {{0x80, 0x00, 0x80}, true}, {{0xff, 0xff, 0xff}, false}, {{0xf6, 0xf5, 0xf4}, false},
        {{0xff, 0xff, 0x00}, false}, {{0xa0, 0xa0, 0xa0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "on " << c.background);
        Rgb icon = standOut(c.background);
        EXPECT_EQ(luminance(icon) > luminance(c.background), c.light) << icon;
    }
    // On the plain black and white of real panels, by far.
    EXPECT_GT(contrast(standOut({0, 0, 0}), {0, 0, 0}), 12);
    EXPECT_GT(contrast(standOut({0xff, 0xff, 0xff}), {0xff, 0xff, 0xff}), 12);
}

TEST(TrayIconColour, TrayColoursGiveTheForeground) {
    struct Case {
        const char* name;
        std::vector<unsigned long> items;
        std::optional<Rgb> want;
    };
    const std::vector<Case> cases = {
        {"all four colours", {0xffff, 0x8080, 0x0000, 0xcc00, 0, 0, 0xf500, 0x7900, 0, 0x4e00, 0x9a00, 0x0600},
         Rgb{0xff, 0x80, 0x00}},
        {"only the foreground", {0x1234, 0x5678, 0x9abc}, Rgb{0x12, 0x56, 0x9a}},
        {"bits above the 16 of a channel are ignored", {0xff0000ff, 0x1ffff, 0x20000}, Rgb{0x00, 0xff, 0x00}},
        {"too short", {0xffff, 0xffff}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trayForeground(c.items), c.want);
    }
}

// A screen of one colour with the picture drawn on it at (x, y) in another.
GdkPixbuf* screenWith(int w, int h, Rgb background, GdkPixbuf* drawn, int x, int y) {
    GdkPixbuf* screen = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    gdk_pixbuf_fill(screen, guint32(background.r) << 24 | guint32(background.g) << 16 | guint32(background.b) << 8);
    int pw = gdk_pixbuf_get_width(drawn), ph = gdk_pixbuf_get_height(drawn);
    gdk_pixbuf_composite(drawn, screen, x, y, std::min(pw, w - x), std::min(ph, h - y), x, y, 1, 1,
                         GDK_INTERP_NEAREST, 255);
    return screen;
}

TEST(TrayIconColour, BackgroundIsReadWhereThePictureLeavesTheScreenClear) {
    GdkPixbuf* pic = picture();
    const Rgb panel{0x20, 0x60, 0x20};
    for (int size : {16, 22, 24, 32}) {
        SCOPED_TRACE(::testing::Message() << "size " << size);
        // Drawn in white: any pixel of it taken for background would pull the
        // figure away from the panel's colour.
        GdkPixbuf* drawn = tinted(pic, size, {0xff, 0xff, 0xff});
        ASSERT_EQ(gdk_pixbuf_get_width(drawn), size);
        // The picture a pixel off where it was thought to be is still not read.
        for (int shift : {0, 1}) {
            GdkPixbuf* screen = screenWith(size + 8, size + 8, panel, drawn, 4 + shift, 4 + shift);
            EXPECT_EQ(backgroundBehind(screen, drawn, 4, 4), panel) << "shifted by " << shift;
            g_object_unref(screen);
        }
        // Squeezed into a window of its own size, the clear rows above and
        // below the folder still show the panel.
        GdkPixbuf* tight = screenWith(size, size, panel, drawn, 0, 0);
        EXPECT_EQ(backgroundBehind(tight, drawn, 0, 0), panel);
        g_object_unref(tight);
        g_object_unref(drawn);
    }
    // A picture with no clear pixel leaves nothing to read.
    GdkPixbuf* solid = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 10, 10);
    gdk_pixbuf_fill(solid, 0x000000ff);
    GdkPixbuf* screen = screenWith(10, 10, panel, solid, 0, 0);
    EXPECT_EQ(backgroundBehind(screen, solid, 0, 0), std::nullopt);
    g_object_unref(screen);
    g_object_unref(solid);
    g_object_unref(pic);
}

TEST(TrayIconColour, TintingKeepsThePictureAndChangesOnlyItsColour) {
    GdkPixbuf* pic = picture();
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pic, 22, 22, GDK_INTERP_HYPER);
    GdkPixbuf* t = tinted(pic, 22, {0x12, 0x34, 0x56});
    ASSERT_EQ(gdk_pixbuf_get_n_channels(t), 4);
    int opaque = 0;
    for (int y = 0; y < 22; y++)
        for (int x = 0; x < 22; x++) {
            const guchar* p = gdk_pixbuf_read_pixels(t) + y * gdk_pixbuf_get_rowstride(t) + x * 4;
            const guchar* s = gdk_pixbuf_read_pixels(scaled) + y * gdk_pixbuf_get_rowstride(scaled) + x * 4;
            ASSERT_EQ(p[3], s[3]) << x << "," << y;
            if (p[3] == 0) continue;
            opaque++;
            EXPECT_EQ((Rgb{p[0], p[1], p[2]}), (Rgb{0x12, 0x34, 0x56})) << x << "," << y;
        }
    EXPECT_GT(opaque, 22 * 22 / 3);
    g_object_unref(t);
    g_object_unref(scaled);
    g_object_unref(pic);
}

class TrayIconFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
};

// What a GTK host does with the icon folder: looks the name up and draws it
// in the panel's foreground colour.
TEST_F(TrayIconFiles, GtkFindsASymbolicIconAndPaintsItInTheGivenColour) {
    test::TempDir tmp;
    const std::string dir = tmp / "icons";
    std::filesystem::create_directories(dir);
    // What an older version wrote: a plain PNG that GTK would draw as it is.
    auto png = iconPNG();
    writeFile(dir + "/" + kTrayIconName + ".png", std::string(png.begin(), png.end()));

    ASSERT_TRUE(writeHostIcons(dir, png));
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + kTrayIconName + ".png"));
    EXPECT_EQ(readFile(dir + "/" + kTrayIconName + ".symbolic.png"), std::string(png.begin(), png.end()));

    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, dir.c_str());
    for (GdkRGBA fg : {GdkRGBA{1, 1, 1, 1}, GdkRGBA{0.2, 0.4, 0.6, 1}}) {
        GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, kTrayIconName, 22, GtkIconLookupFlags(0));
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
        GdkPixbuf* p = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(p, nullptr);
        const Rgb want{guint8(fg.red * 255), guint8(fg.green * 255), guint8(fg.blue * 255)};
        int painted = 0;
        const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
        for (int y = 0; y < gdk_pixbuf_get_height(p); y++)
            for (int x = 0; x < gdk_pixbuf_get_width(p); x++) {
                const guchar* px = gdk_pixbuf_read_pixels(p) + y * stride + x * n;
                if (px[3] == 0) continue;
                painted++;
                EXPECT_EQ((Rgb{px[0], px[1], px[2]}), want) << x << "," << y;
            }
        EXPECT_GT(painted, 0);
        g_object_unref(p);
        g_object_unref(info);
    }
    g_object_unref(theme);
}

// Hosts that read plain image files find the same picture in the SVG.
TEST_F(TrayIconFiles, TheSvgHoldsTheSamePicture) {
    test::TempDir tmp;
    auto png = iconPNG();
    ASSERT_TRUE(writeHostIcons(tmp.path(), png));
    GError* err = nullptr;
    GdkPixbuf* fromSvg = gdk_pixbuf_new_from_file(((tmp / kTrayIconName) + ".svg").c_str(), &err);
    ASSERT_NE(fromSvg, nullptr) << (err ? err->message : "");
    GdkPixbuf* pic = picture();
    ASSERT_EQ(gdk_pixbuf_get_width(fromSvg), 44);
    ASSERT_EQ(gdk_pixbuf_get_height(fromSvg), 44);
    int differ = 0;
    for (int y = 0; y < 44; y++)
        for (int x = 0; x < 44; x++) {
            guchar a = gdk_pixbuf_read_pixels(fromSvg)[y * gdk_pixbuf_get_rowstride(fromSvg) + x * 4 + 3];
            guchar b = gdk_pixbuf_read_pixels(pic)[y * gdk_pixbuf_get_rowstride(pic) + x * 4 + 3];
            differ += std::abs(int(a) - int(b)) > 2;
        }
    EXPECT_EQ(differ, 0);
    g_object_unref(pic);
    g_object_unref(fromSvg);
}

TEST_F(TrayIconFiles, AFolderThatCannotBeMadeIsReported) {
    test::TempDir tmp;
    writeFile(tmp / "file", "not a folder");
    EXPECT_FALSE(writeHostIcons(tmp / "file/icons", iconPNG()));
}

}  // namespace
}  // namespace qm
