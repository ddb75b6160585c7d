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
static std::string hexOf(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }
static std::ostream& operator<<(std::ostream& os, Rgb c) { return os << hexOf(c); }

namespace {

using test::readFile;
using test::writeFile;

std::vector<unsigned char> iconPNG() {
    auto icon = assets::trayIcon();
    return {icon.begin(), icon.end()};
}

GdkPixbuf* picture() { return decodePNG(iconPNG()); }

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

    // A host without the PNG form (or one that reads only SVG) gets the SVG,
    // painted the same way.
    const std::string svgOnly = tmp / "svg";
    std::filesystem::create_directories(svgOnly);
    std::filesystem::copy_file(dir + "/" + kTrayIconName + ".svg", svgOnly + "/" + kTrayIconName + ".svg");
    struct Case {
        std::string dir;
        const char* file;  // the file GTK takes
        GdkRGBA fg;
    };
    const Case cases[] = {
        {dir, ".symbolic.png", {1, 1, 1, 1}},
        {dir, ".symbolic.png", {0.2, 0.4, 0.6, 1}},
        {svgOnly, ".svg", {1, 1, 1, 1}},
        {svgOnly, ".svg", {0.2, 0.4, 0.6, 1}},
    };
    for (const auto& [from, file, fg] : cases) {
        SCOPED_TRACE(file);
        GtkIconTheme* theme = gtk_icon_theme_new();
        gtk_icon_theme_append_search_path(theme, from.c_str());
        GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, kTrayIconName, 22, GtkIconLookupFlags(0));
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(std::string(gtk_icon_info_get_filename(info)).ends_with(file)) << gtk_icon_info_get_filename(info);
        EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
        GdkPixbuf* p = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(p, nullptr);
        const Rgb want{guint8(fg.red * 255), guint8(fg.green * 255), guint8(fg.blue * 255)};
        int painted = 0;
        const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
        for (int y = 0; y < gdk_pixbuf_get_height(p); y++)
            for (int x = 0; x < gdk_pixbuf_get_width(p); x++) {
                const guchar* px = gdk_pixbuf_read_pixels(p) + y * stride + x * n;
                if (px[3] != 255) continue;
                painted++;
                EXPECT_EQ((Rgb{px[0], px[1], px[2]}), want) << x << "," << y;
            }
        EXPECT_GT(painted, 0);
        g_object_unref(p);
        g_object_unref(info);
        g_object_unref(theme);
    }
}

// Hosts that read plain image files find the same picture in the SVG, and
// draw it in their own colour by restyling the colour scheme's text colour
// as KDE's do.
TEST_F(TrayIconFiles, TheSvgHoldsTheSamePictureInTheHostsColour) {
    test::TempDir tmp;
    ASSERT_TRUE(writeHostIcons(tmp.path(), iconPNG()));
    const std::string svg = readFile((tmp / kTrayIconName) + ".svg");
    const std::string black = ".ColorScheme-Text { color:#000000; }";
    ASSERT_NE(svg.find(black), std::string::npos) << svg.substr(0, 400);
    std::string restyled = svg;
    restyled.replace(restyled.find(black), black.size(), ".ColorScheme-Text { color:#eff0f1; }");

    GdkPixbuf* pic = picture();
    for (const auto& [text, colour] : {std::pair{svg, Rgb{0, 0, 0}}, std::pair{restyled, Rgb{0xef, 0xf0, 0xf1}}}) {
        SCOPED_TRACE(hexOf(colour));
        GInputStream* in = g_memory_input_stream_new_from_data(text.data(), gssize(text.size()), nullptr);
        GError* err = nullptr;
        GdkPixbuf* drawn = gdk_pixbuf_new_from_stream(in, nullptr, &err);
        g_object_unref(in);
        ASSERT_NE(drawn, nullptr) << (err ? err->message : "");
        ASSERT_EQ(gdk_pixbuf_get_width(drawn), 44);
        ASSERT_EQ(gdk_pixbuf_get_height(drawn), 44);
        int differ = 0, painted = 0;
        for (int y = 0; y < 44; y++)
            for (int x = 0; x < 44; x++) {
                const guchar* d = gdk_pixbuf_read_pixels(drawn) + y * gdk_pixbuf_get_rowstride(drawn) + x * 4;
                guchar a = gdk_pixbuf_read_pixels(pic)[y * gdk_pixbuf_get_rowstride(pic) + x * 4 + 3];
                differ += std::abs(int(d[3]) - int(a)) > 2;
                if (d[3] != 255) continue;
                painted++;
                EXPECT_EQ((Rgb{d[0], d[1], d[2]}), colour) << x << "," << y;
            }
        EXPECT_EQ(differ, 0) << "pixels whose alpha differs from the PNG's";
        EXPECT_GT(painted, 44 * 44 / 3);
        g_object_unref(drawn);
    }
    g_object_unref(pic);
}

TEST_F(TrayIconFiles, AFolderThatCannotBeMadeIsReported) {
    test::TempDir tmp;
    writeFile(tmp / "file", "not a folder");
    EXPECT_FALSE(writeHostIcons(tmp / "file/icons", iconPNG()));
}

}  // namespace
}  // namespace qm
