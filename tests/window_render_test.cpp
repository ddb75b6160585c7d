// Render mode: the window drawn into a PNG file, checked by pixel probes.
#include "sync/config.h"
#include "sync/engine.h"
#include "tests/support/tmpdir.h"
#include "tests/window_support.h"
#include "window/ui_layout.h"
#include "window/ui_render.h"
#include "window/ui_theme.h"
#include "window/window.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;

// A decoded PNG, as unpremultiplied colours.
class Picture {
public:
    explicit Picture(const std::string& path)
        : s(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy) {}
    bool ok() const { return cairo_surface_status(s.get()) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(s.get()); }
    int height() const { return cairo_image_surface_get_height(s.get()); }
    // The colour at (x, y); the probes look at opaque pixels only.
    Color at(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(s.get()) + size_t(y) * cairo_image_surface_get_stride(s.get());
        uint32_t v;
        memcpy(&v, row + 4 * x, 4);
        return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), uint8_t(v >> 24)};
    }
    // How many pixels of the rectangle have exactly the colour c.
    int count(Rect r, Color c) const {
        int n = 0;
        for (int y = r.y0; y < r.y1; y++)
            for (int x = r.x0; x < r.x1; x++) n += at(x, y) == c;
        return n;
    }

private:
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> s;
};

class RenderTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    std::shared_ptr<Engine> engine;
    WindowApp app;

    void SetUp() override {
        std::string dataDir = tmp / "data";
        auto cfg = loadConfig(dataDir);
        ASSERT_TRUE(cfg) << cfg.error().text;
        engine = newEngine(dataDir, *cfg, [] {});
        engine->noDiscovery = true;
        ASSERT_TRUE(engine->Start());
        app = test::standInApp(engine);
    }
    void TearDown() override { engine->Stop(); }
};

struct Look {
    const char* ui;
    const char* theme;
    Color window, card;  // as they must show on screen
};

// Test names (as CTest lists them) show the look, not its raw bytes.
std::ostream& operator<<(std::ostream& os, const Look& l) { return os << l.ui << "/" << l.theme; }

class RenderLookTest : public RenderTest, public ::testing::WithParamInterface<Look> {};

TEST_P(RenderLookTest, DemoDataInEveryFlavourAndAppearance) {
    EnvVar ui("QUILLMERE_UI", GetParam().ui);
    EnvVar theme("QUILLMERE_THEME", GetParam().theme);
    EnvVar demo("QUILLMERE_DEMO", "1");
    std::string path = tmp / "window.png";
    auto done = renderWindow(path, app);
    ASSERT_TRUE(done) << done.error().text;

    Picture pic(path);
    ASSERT_TRUE(pic.ok());
    ASSERT_EQ(pic.width(), 1800);
    ASSERT_EQ(pic.height(), 1320);

    Palette p = platformPalette(std::string(GetParam().theme) == "dark");
    bool mac = lookMac();
    EXPECT_EQ(pic.at(10, 10), GetParam().window);
    EXPECT_EQ(pic.at(1790, 1310), p.window);
    // Below the three rows of the synced-folders list, above its buttons.
    EXPECT_EQ(pic.at(900, 520), GetParam().card);
    // The first folder is selected; in the mac flavour its row is the accent colour.
    if (mac) EXPECT_EQ(pic.at(840, 210), p.accent);
    else EXPECT_NE(pic.at(840, 210), p.accent);
    // "Desktop" is syncing: its status dot, at the right end of the third row,
    // is the accent colour.
    EXPECT_GT(pic.count({1200, mac ? 320 : 370, 1740, mac ? 380 : 450}, p.accent), 100);
    // The two other rows are up to date: their dots are the good colour.
    EXPECT_GT(pic.count({1200, 100, 1740, mac ? 310 : 370}, p.good), 250);
}

INSTANTIATE_TEST_SUITE_P(Looks, RenderLookTest,
                         ::testing::Values(Look{"mac", "light", hx(0xECECEC), hx(0xFFFFFF)},
                                           Look{"mac", "dark", hx(0x1E1E1E), hx(0x2A2A2C)},
                                           Look{"windows", "light", hx(0xF3F3F3), hx(0xFFFFFF)},
                                           Look{"windows", "dark", hx(0x202020), hx(0x2B2B2B)}),
                         [](const auto& info) {
                             return std::string(info.param.ui) + "_" + info.param.theme;
                         });

TEST_F(RenderTest, CreatesTheFileWithModeSixSixSixBeforeTheUmask) {
    std::string path = tmp / "plain.png";
    mode_t old = umask(0);
    auto done = renderWindow(path, app);
    umask(old);
    ASSERT_TRUE(done) << done.error().text;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // Rendering again replaces the picture.
    test::writeFile(path, "not a picture");
    ASSERT_TRUE(renderWindow(path, app));
    EXPECT_TRUE(Picture(path).ok());
}

TEST_F(RenderTest, AMissingFolderFailsWithTheCreateErrorAndLeavesNoFile) {
    std::string path = tmp / "missing/window.png";
    auto done = renderWindow(path, app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "open " + path + ": no such file or directory");
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace qm
