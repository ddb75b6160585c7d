// Palettes, metrics, flavour choice, system appearance and accent, and the
// fonts with their private fontconfig configuration.
#include "assets/assets.h"
#include "tests/support/fake_gsettings.h"
#include "tests/support/tmpdir.h"
#include "tests/window_support.h"
#include "window/ui_system.h"
#include "window/ui_theme.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>

#include <cstdio>
#include <set>

namespace qm {
namespace {

// Prints each channel as two uppercase hex digits with alpha last, so a failed colour comparison
// shows the exact bytes, e.g. an opaque colour ends in FF.
std::string hex(Color c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", c.r, c.g, c.b, c.a);
    return buf;
}

// shade scales red, green and blue and drops the fraction: 0x7A is 122, times 0.92 gives 112.24,
// so 0x70; 0xFF times 0.92 is 234.6, kept as 234, so 0xEA rather than a rounded 0xEB.
TEST(Colour, HexAndShade) {
    EXPECT_EQ(hex(hx(0x123456)), "#123456FF");
    EXPECT_EQ(hex(hxA(0x123456, 0x20)), "#12345620");
    Color accent = hx(0x007AFF);
    EXPECT_EQ(hex(shade(accent, 0.92f)), "#0070EAFF");
    EXPECT_EQ(hex(shade(accent, 0.84f)), "#0066D6FF");
    // Chaining works on the already truncated channels: 112 times 0.84 is 94.08, so 0x5E, and 234
    // times 0.84 is 196.56, so 0xC4; one shade by 0.7728 would give 197 instead.
    EXPECT_EQ(hex(shade(shade(accent, 0.92f), 0.84f)), "#005EC4FF");
    // Alpha passes through unchanged: 255 times 0.5 is 127.5, so 0x7F, while 0x40 stays.
    EXPECT_EQ(hex(shade(hxA(0xFFFFFF, 0x40), 0.5f)), "#7F7F7F40");
}

// Only the exact string selects the Windows flavour; a capital letter, a trailing space, an empty
// value, "mac" or no variable all give the mac flavour.
TEST(Flavour, OnlyLowerCaseWindowsSelectsWindows) {
    test::FakeGsettings gs;
    // The accent is pinned to green so the expected palettes below can be built from a known
    // colour.
    gs.set("accent-color", "'green'\n");
    struct Case {
        const char* value;  // nullptr: unset
        bool mac;
    };
    for (Case c : {Case{nullptr, true}, {"windows", false}, {"Windows", true}, {"windows ", true}, {"", true},
                   {"mac", true}}) {
        if (c.value) setenv("QUILLMERE_UI", c.value, 1);
        else unsetenv("QUILLMERE_UI");
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(lookMac(), c.mac);
        // Metrics and both palettes must follow the same flavour choice as lookMac, so no mix of
        // the two can appear.
        EXPECT_EQ(platformMetrics(), c.mac ? macMetrics() : windowsMetrics());
        Color green = hx(0x28CD41);
        EXPECT_EQ(platformPalette(true), c.mac ? darkMac(green) : darkWindows(green));
        EXPECT_EQ(platformPalette(false), c.mac ? lightMac(green) : lightWindows(green));
    }
}

TEST(Appearance, SystemDark) {
    test::FakeGsettings gs;
    struct Case {
        const char* theme;  // QUILLMERE_THEME, nullptr: unset
        const char* out;    // color-scheme output, nullptr: the command fails
        bool dark;
    };
    // The environment variable is matched without regard to case and wins over gsettings; a value
    // that is neither word, such as " dark", "dim" or empty, falls through to the gsettings
    // answer.
    const Case cases[] = {
        {nullptr, "'prefer-dark'\n", true},
        {nullptr, "'default'\n", false},
        {nullptr, "'prefer-light'\n", false},
        {nullptr, "'Prefer-DARK'\n", true},
        {nullptr, "", false},
        {nullptr, nullptr, false},
        {"DARK", "'default'\n", true},
        {"dark", nullptr, true},
        {"Light", "'prefer-dark'\n", false},
        {" dark", "'default'\n", false},
        {" dark", "'prefer-dark'\n", true},
        {"dim", "'prefer-dark'\n", true},
        {"", "'default'\n", false},
    };
    for (const auto& c : cases) {
        if (c.theme) setenv("QUILLMERE_THEME", c.theme, 1);
        else unsetenv("QUILLMERE_THEME");
        if (c.out) gs.set("color-scheme", c.out);
        else gs.set("color-scheme", "'prefer-dark'\n", 1);
        SCOPED_TRACE(std::string(c.theme ? c.theme : "(unset)") + " / " + (c.out ? c.out : "(fails)"));
        EXPECT_EQ(systemDark(), c.dark);
    }
}

TEST(Appearance, SystemDarkWithoutGsettingsIsLight) {
    unsetenv("QUILLMERE_THEME");
    test::TempDir empty;
    // PATH points at an empty directory, so no gsettings command can be found; EnvVar restores
    // PATH when the test ends.
    test::EnvVar path("PATH", empty.path());
    EXPECT_FALSE(systemDark());
    EXPECT_EQ(systemAccent(), hx(0x007AFF));
}

TEST(Appearance, SystemAccent) {
    test::FakeGsettings gs;
    struct Case {
        const char* out;  // nullptr: the command fails
        uint32_t rgb;
    };
    // Surrounding spaces are trimmed, but names match case-sensitively; an unknown name, "teal",
    // empty output or a failure all give the 0x007AFF fallback.
    const Case cases[] = {
        {"'slate'\n", 0x8E8E93},  {"'red'\n", 0xFF3B30},    {"'orange'\n", 0xFF9500},
        {"'yellow'\n", 0xFFCC00}, {"'green'\n", 0x28CD41},  {"'purple'\n", 0xAF52DE},
        {"'pink'\n", 0xFF2D55},   {"'blue'\n", 0x007AFF},   {"'teal'\n", 0x007AFF},
        {"  'purple'  \n", 0xAF52DE}, {"'Purple'\n", 0x007AFF}, {"", 0x007AFF},
        {nullptr, 0x007AFF},
    };
    for (const auto& c : cases) {
        if (c.out) gs.set("accent-color", c.out);
        else gs.set("accent-color", "'red'\n", 1);
        SCOPED_TRACE(c.out ? c.out : "(fails)");
        EXPECT_EQ(systemAccent(), hx(c.rgb));
    }
}

TEST(Fonts, InterAssetsAreTheExpectedFiles) {
    // The byte sizes pin the embedded font files, so replacing an asset means updating these
    // numbers.
    EXPECT_EQ(assets::interRegular().size(), 407056u);
    EXPECT_EQ(assets::interMedium().size(), 411500u);
    EXPECT_EQ(assets::interSemiBold().size(), 413976u);
    EXPECT_EQ(assets::interBold().size(), 415072u);
}

TEST(Fonts, TheWindowDrawsWithTheFourInterFaces) {
    Faces f = loadFaces();
    EXPECT_EQ(f.family, "Inter");
    ASSERT_EQ(f.faces.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(f.faces[i].family, "Inter");
        // Weights are stored as offsets from the regular face: index i carries 100 times i, giving
        // 0, 100, 200 and 300.
        EXPECT_EQ(f.faces[i].weight, 100 * i);
        EXPECT_FALSE(f.faces[i].italic);
    }
}

// The process's fontconfig configuration is the program's own: nothing read
// from the system, and only the four Inter faces.
TEST(Fonts, CurrentConfigurationIsPrivate) {
    FcConfig* cur = FcConfigGetCurrent();
    FcStrList* files = FcConfigGetConfigFiles(cur);
    // An empty list of configuration files shows nothing was loaded from the system.
    EXPECT_EQ(FcStrListNext(files), nullptr) << "a system configuration file was read";
    FcStrListDone(files);
    FcFontSet* sys = FcConfigGetFonts(cur, FcSetSystem);
    ASSERT_NE(sys, nullptr);
    // The four faces sit in the system set, and the application set stays empty or absent.
    EXPECT_EQ(sys->nfont, 4);
    FcFontSet* app = FcConfigGetFonts(cur, FcSetApplication);
    EXPECT_TRUE(app == nullptr || app->nfont == 0);
}

TEST(Fonts, ShaperOffersExactlyTheFourInterFaces) {
    Faces inter = loadFaces();
    auto s = newShaper(inter.faces);
    PangoFontFamily** families = nullptr;
    int n = 0;
    pango_font_map_list_families(s->fontMap, &families, &n);
    // Besides Inter, pango lists only its generic aliases.
    const std::set<std::string> generic{"Sans", "Serif", "Monospace", "System-ui"};
    PangoFontFamily* family = nullptr;
    for (int i = 0; i < n; i++) {
        std::string name = pango_font_family_get_name(families[i]);
        if (name == "Inter") family = families[i];
        else EXPECT_TRUE(generic.contains(name)) << name;
    }
    ASSERT_NE(family, nullptr);
    PangoFontFace** faces = nullptr;
    int nf = 0;
    pango_font_family_list_faces(family, &faces, &nf);
    std::multiset<int> weights;
    for (int i = 0; i < nf; i++) {
        // Synthesized faces are skipped so that only real font files are counted.
        if (pango_font_face_is_synthesized(faces[i])) continue;
        PangoFontDescription* d = pango_font_face_describe(faces[i]);
        weights.insert(pango_font_description_get_weight(d));
        EXPECT_EQ(pango_font_description_get_style(d), PANGO_STYLE_NORMAL);
        pango_font_description_free(d);
    }
    // A multiset makes a duplicated weight fail as well as a missing one.
    EXPECT_EQ(weights, (std::multiset<int>{400, 500, 600, 700}));
    // Pango hands back arrays the caller frees; the families and faces themselves are not freed.
    g_free(faces);
    g_free(families);

    // Asking for any other family still gets an Inter face.
    for (const char* name : {"Sans", "Serif", "Monospace", "DejaVu Sans", "Segoe UI"}) {
        PangoFontDescription* d = pango_font_description_from_string(name);
        pango_font_description_set_size(d, 12 * PANGO_SCALE);
        PangoFont* font = pango_font_map_load_font(s->fontMap, s->context, d);
        ASSERT_NE(font, nullptr) << name;
        FcChar8* file = nullptr;
        FcPatternGetString(pango_fc_font_get_pattern(PANGO_FC_FONT(font)), FC_FILE, 0, &file);
        // A bare family name asks for normal weight, so every request must land on the regular
        // face, faces[0].
        EXPECT_EQ(reinterpret_cast<const char*>(file), inter.faces[0].file) << name;
        g_object_unref(font);
        pango_font_description_free(d);
    }
}

// Each weight loads the face made for it, and a character Inter lacks is
// never borrowed from another font.
TEST(Fonts, WeightsMatchTheirFacesAndNothingElseIsUsed) {
    Faces faces = loadFaces();
    auto s = newShaper(faces.faces);
    for (const auto& face : faces.faces) {
        PangoFontDescription* d = pango_font_description_from_string("Inter 12");
        // Adding 400 to each stored offset gives the Pango weights 400, 500, 600 and 700.
        pango_font_description_set_weight(d, PangoWeight(400 + face.weight));
        PangoFont* font = pango_font_map_load_font(s->fontMap, s->context, d);
        ASSERT_NE(font, nullptr);
        FcPattern* pat = pango_fc_font_get_pattern(PANGO_FC_FONT(font));
        FcChar8* file = nullptr;
        ASSERT_EQ(FcPatternGetString(pat, FC_FILE, 0, &file), FcResultMatch);
        EXPECT_EQ(reinterpret_cast<const char*>(file), face.file) << face.weight;
        g_object_unref(font);
        pango_font_description_free(d);
    }

    PangoLayout* l = pango_layout_new(s->context);
    pango_layout_set_text(l, "A\u6F22", -1);
    PangoLayoutLine* line = pango_layout_get_line_readonly(l, 0);
    int unknown = 0, glyphs = 0;
    // Every run must report Inter; a run in any other family would mean a fallback font supplied
    // the second character.
    for (GSList* r = line->runs; r; r = r->next) {
        auto* run = static_cast<PangoGlyphItem*>(r->data);
        PangoFontDescription* d = pango_font_describe(run->item->analysis.font);
        EXPECT_STREQ(pango_font_description_get_family(d), "Inter");
        pango_font_description_free(d);
        for (int i = 0; i < run->glyphs->num_glyphs; i++, glyphs++)
            if (run->glyphs->glyphs[i].glyph & PANGO_GLYPH_UNKNOWN_FLAG) unknown++;
    }
    // Two characters give two glyphs, and the one Inter lacks is flagged unknown rather than drawn
    // from elsewhere.
    EXPECT_EQ(glyphs, 2);
    EXPECT_EQ(unknown, 1);
    g_object_unref(l);
}

}  // namespace
}  // namespace qm
