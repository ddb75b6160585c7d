// The widget kit and layout pieces, drawn into cairo image surfaces and
// probed by pixel and size; input routing and the editor without a display.
#include "window/ui.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <hb.h>
#include <pango/pangocairo.h>

#include <cstdio>

namespace qm {
namespace {

// Formats a colour as a hex string so that failed comparisons print readable values; for example
// Color{0x12, 0x34, 0x56, 0xFF} becomes "#123456FF", nine characters plus the terminator, well
// within the 16-byte buffer.
std::string hex(Color c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", c.r, c.g, c.b, c.a);
    return buf;
}

// A widget drawn onto a transparent surface of the constraints' maximum size.
struct Drawn {
    // Owned by Drawn and destroyed with it; it stays null until draw() has laid the widget out.
    cairo_surface_t* s = nullptr;
    Dims d;
    // Hit areas gathered from the recorded ops after painting, in the order collect() yields them;
    // several checks below rely on the last one being the topmost.
    std::vector<HitArea> areas;
    std::optional<Clock::time_point> redrawAt;  // what the drawing asked for
    ~Drawn() { cairo_surface_destroy(s); }
    // The pixel, not premultiplied.
    Color at(int x, int y) const {
        // ARGB32 stores each pixel as one native-endian 32-bit word with alpha in the top byte and
        // premultiplied colour below, so the row is found through the stride and the pixel is read
        // as a whole word.
        const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
        uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
        uint8_t a = v >> 24;
        // Undoes premultiplication with rounding: alpha 128 and a stored channel of 64 give
        // (64*255 + 64) / 128 = 128. A fully transparent pixel comes back as all zeros, because
        // its colour cannot be recovered.
        auto un = [a](uint32_t c) { return a ? uint8_t((c * 255 + a / 2) / a) : uint8_t(0); };
        return {un((v >> 16) & 0xFF), un((v >> 8) & 0xFF), un(v & 0xFF), a};
    }
    // Bounding box of every pixel with any alpha.
    Rect ink() const {
        int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
        // Starts as an inverted box (x0 = w, x1 = 0), so a surface with no ink returns a box whose
        // x0 exceeds x1; callers should not read a width from it.
        Rect r{w, h, 0, 0};
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (at(x, y).a) r = {std::min(r.x0, x), std::min(r.y0, y), std::max(r.x1, x + 1), std::max(r.y1, y + 1)};
        return r;
    }
};

// Lays the widget out once, which records its ops and lets it ask the Host for a redraw, and only
// then paints them. The surface always has the constraints' maximum size, so pixels beyond the
// widget's own size stay transparent.
std::unique_ptr<Drawn> draw(Constraints cs, const Widget& w, float scale = 1,
                            Clock::time_point now = Clock::now()) {
    auto out = std::make_unique<Drawn>();
    Ops ops;
    Host host;
    Ctx c{cs, &ops, scale, now, &host};
    out->d = w(c);
    // The redraw request is read once layout has finished, because that is when the widget records
    // it on the host.
    out->redrawAt = host.redrawAt;
    out->s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cs.max.w, cs.max.h);
    cairo_t* cr = cairo_create(out->s);
    ops.paint(cr);
    cairo_destroy(cr);
    // The flush is needed before the raw surface data is read through at().
    cairo_surface_flush(out->s);
    // Hit areas are gathered from the origin, clipped to the whole surface.
    ops.collect(out->areas, {0, 0}, {0, 0, cs.max.w, cs.max.h});
    return out;
}

// A zero minimum leaves the widget free to pick any size up to the given maximum.
Constraints upTo(int w, int h) { return {{0, 0}, {w, h}}; }

const Color kAccent = hx(0x007AFF);

class Kit : public ::testing::Test {
protected:
    // The faces are loaded once for the whole suite and shared; make() reads them, so it depends
    // on this having run first.
    static void SetUpTestSuite() { faces = new Faces(loadFaces()); }
    // A window state of the given flavour and appearance, without a window.
    std::unique_ptr<UI> make(bool mac, bool dark = false) {
        auto ui = std::make_unique<UI>();
        ui->shaper = newShaper(faces->faces);
        ui->family = faces->family;
        ui->m = mac ? macMetrics() : windowsMetrics();
        ui->dark = dark;
        // The palette is chosen by flavour and appearance and always takes the same accent, so
        // kAccent can be used directly when checking accent pixels.
        ui->p = mac ? (dark ? darkMac(kAccent) : lightMac(kAccent)) : (dark ? darkWindows(kAccent) : lightWindows(kAccent));
        return ui;
    }
    static Faces* faces;
};
Faces* Kit::faces = nullptr;

// Returns the font's glyph id for a code point, or 0 when the font has none. Pango layouts hold
// glyph ids rather than characters, so this is what makes a shaped glyph comparable with a
// character.
hb_codepoint_t glyphFor(PangoFont* font, hb_codepoint_t cp) {
    hb_codepoint_t g = 0;
    hb_font_get_nominal_glyph(pango_font_get_hb_font(font), cp, &g);
    return g;
}

// ---- switch ----

TEST_F(Kit, SwitchGeometryAtScaleOne) {
    // knobLeft and knob give the knob's left column and its width in pixels. Each case checks the
    // knob's centre pixel and the track pixels just beside it, along the middle row.
    struct Case {
        bool mac, on, dark;
        Size size;
        int knobLeft, knob;
        Color track, knobColour;
    };
    auto lw = lightWindows(kAccent);
    const Case cases[] = {
        {true, false, false, {26, 15}, 1, 13, hxA(0, 0x30), hx(0xFFFFFF)},
        {true, true, false, {26, 15}, 12, 13, hx(0x34C759), hx(0xFFFFFF)},
        {true, true, true, {26, 15}, 12, 13, hx(0x30D158), hx(0xFFFFFF)},
        {false, false, false, {40, 20}, 4, 12, lw.switchOff, lw.text},
        {false, true, false, {40, 20}, 24, 12, kAccent, lw.onAccent},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.mac ? "mac" : "windows") + (k.on ? " on" : " off") + (k.dark ? " dark" : ""));
        auto ui = make(k.mac, k.dark);
        Switch sw;
        sw.value = k.on;
        auto d = draw(upTo(60, 30), [&](Ctx& c) { return ui->toggle(c, sw); });
        EXPECT_EQ(d->d.size, k.size);
        // For the 15-pixel mac switch the middle row is 7, and the knob centre is 1 + 13/2 = 7
        // when off and 12 + 6 = 18 when on.
        int mid = k.size.h / 2;
        EXPECT_EQ(hex(d->at(k.knobLeft + k.knob / 2, mid)), hex(k.knobColour));
        // Just outside the knob on both sides lies the bare track.
        EXPECT_EQ(hex(d->at(k.knobLeft - 1, mid)), hex(k.track));
        // The column just past the knob is still inside the switch: 12 + 13 = 25 is the last
        // column of the 26-wide mac track.
        EXPECT_EQ(hex(d->at(k.knobLeft + k.knob, mid)), hex(k.track));
        if (!k.mac && !k.on) {
            // The off switch of the other flavour has a faint outline.
            Color edge = d->at(0, mid);
            EXPECT_NE(hex(edge), hex(k.track));
            EXPECT_GT(edge.r, 0x60);
        }
        // The whole switch is a single hit area that takes its clicks and shows the hand cursor.
        ASSERT_EQ(d->areas.size(), 1u);
        EXPECT_EQ(d->areas[0].t.click, &sw.click);
        EXPECT_EQ(d->areas[0].t.cursor, Cursor::Hand);
    }
}

TEST_F(Kit, SwitchFlipsOnEachClickAndDrawsAtOnce) {
    auto ui = make(true);
    Switch sw;
    // The click is pending before the frame, so toggle() takes it during layout; the same frame
    // therefore already shows the on state, with the knob at column 18 and the track at column 7.
    sw.click.clicks = 1;
    auto d = draw(upTo(60, 30), [&](Ctx& c) { return ui->toggle(c, sw); });
    EXPECT_TRUE(sw.value);
    EXPECT_EQ(hex(d->at(12 + 6, 7)), "#FFFFFFFF");
    EXPECT_EQ(hex(d->at(1 + 6, 7)), "#34C759FF");
    // Two pending clicks flip the value twice, so it ends where it began, yet update() still
    // reports true because clicks were taken; once none are left it reports false.
    sw.click.clicks = 2;
    EXPECT_TRUE(sw.update());
    EXPECT_TRUE(sw.value);
    EXPECT_FALSE(sw.update());
}

// ---- rows ----

TEST_F(Kit, RowHighlightInsetsDividerAndBar) {
    // The content records a hit area of its minimum size, so its origin shows where the row placed
    // it.
    auto content = [](Ctx& c) {
        c.ops->area(c.cs.min, {});
        return spacer(c, 10, 10);
    };
    struct Case {
        bool mac, selected, last, hovered;
    };
    for (Case k : {Case{true, true, false, false}, {true, false, false, false}, {true, false, true, false},
                   {true, false, false, true}, {false, true, false, false}, {false, false, false, true},
                   {false, false, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "mac " << k.mac << " selected " << k.selected << " last " << k.last
                                          << " hovered " << k.hovered);
        auto ui = make(k.mac);
        Click cl;
        cl.hovered = k.hovered;
        auto d = draw(upTo(200, 100), [&](Ctx& c) { return ui->row(c, cl, k.selected, k.last, content); });
        // Rows fill the whole 200-pixel width; the height depends only on the flavour, 34 for mac
        // and 44 for the other.
        int W = 200, H = k.mac ? 34 : 44;
        ASSERT_EQ(d->d.size, (Size{W, H}));
        // The content keeps its place in every state: inset 12 dp on the left.
        ASSERT_EQ(d->areas.size(), 2u);
        EXPECT_EQ(d->areas[1].origin.x, 12);
        EXPECT_EQ(d->areas[0].t.click, &cl);
        EXPECT_EQ(d->areas[0].t.cursor, Cursor::Default);

        int mid = H / 2;
        const Palette& p = ui->p;
        if (k.selected && k.mac) {
            // The mac selection is an accent fill inset by 4 on each side: columns 4 through 195
            // are accent, while 3 and 196 stay clear.
            EXPECT_EQ(d->at(3, mid).a, 0);
            EXPECT_EQ(hex(d->at(4, mid)), hex(kAccent));
            EXPECT_EQ(hex(d->at(W - 5, mid)), hex(kAccent));
            EXPECT_EQ(d->at(W - 4, mid).a, 0);
        } else if (k.selected) {
            EXPECT_EQ(hex(d->at(1, mid)), hex(kAccent));        // the accent bar
            // At row 9 (44 / 4 - 2) column 1 shows only the selection fill's alpha, so the accent
            // bar is shorter than the row and centred on it.
            EXPECT_EQ(d->at(1, H / 4 - 2).a, p.selected.a);     // above it, the fill
            EXPECT_EQ(hex(d->at(5, mid)), hex(p.selected));
            EXPECT_EQ(hex(d->at(W - 1, mid)), hex(p.selected));
        } else if (k.hovered && !k.mac) {
            EXPECT_EQ(hex(d->at(0, mid)), hex(p.hover));
        } else {
            EXPECT_EQ(d->at(0, mid).a, 0);
            EXPECT_EQ(d->at(W / 2, mid).a, 0);
        }
        // The divider appears only under rows that are neither selected nor last; the hover fill
        // of the other flavour changes how it reads.
        bool divider = !k.selected && !k.last;
        bool hoverFill = k.hovered && !k.mac;
        if (divider && !hoverFill) {
            // A single-pixel line on the bottom row, inset by 12 on both ends: columns 12 through
            // 187 are drawn, 11 and 188 are not, and the row above it is clear.
            EXPECT_EQ(hex(d->at(12, H - 1)), hex(p.divider));
            EXPECT_EQ(hex(d->at(W - 13, H - 1)), hex(p.divider));
            EXPECT_EQ(d->at(11, H - 1).a, 0);
            EXPECT_EQ(d->at(W - 12, H - 1).a, 0);
            EXPECT_EQ(d->at(W / 2, H - 2).a, 0);
        } else if (divider) {
            // Over the hover fill the divider can only be told apart by being more opaque than the
            // bare fill next to it.
            EXPECT_GT(d->at(12, H - 1).a, d->at(11, H - 1).a);  // divider over the hover fill
        } else if (!k.selected) {
            EXPECT_EQ(d->at(W / 2, H - 1).a, hoverFill ? p.hover.a : 0);
        } else {
            // A selected row has no divider, so its bottom row matches the row above it.
            EXPECT_EQ(d->at(W / 2, H - 1), d->at(W / 2, H - 2));  // selected: no divider
        }
    }
}

// ---- field ----

TEST_F(Kit, FieldOutlineAndUnderlineByFlavourAndFocus) {
    for (bool mac : {true, false}) {
        for (bool focused : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "mac " << mac << " focused " << focused);
            auto ui = make(mac);
            Editor ed;
            ed.focused = focused;
            // The minimum width equals the maximum, so the field is exactly 240 wide; its height
            // depends on the flavour.
            auto d = draw({{240, 0}, {240, 100}}, [&](Ctx& c) { return ui->field(c, ed, "hint"); });
            int W = 240, H = mac ? 22 : 32;
            ASSERT_EQ(d->d.size, (Size{W, H}));
            // The outline straddles the edge: its inner half tints the border pixels.
            Color edge = d->at(0, H / 2);
            // Focus turns the outline to the accent, so the edge pixel's blue channel then exceeds
            // its red by more than 40; without focus the outline is a neutral grey.
            if (focused) EXPECT_GT(int(edge.b) - int(edge.r), 40) << hex(edge);
            else EXPECT_LE(std::abs(int(edge.b) - int(edge.r)), 3) << hex(edge);
            bool underline = focused && !mac;
            // Only a focused field of the other flavour draws the accent underline, one pixel high
            // on row H-2 and spanning columns 2 through W-3; row H-3 is plain field colour in
            // every case.
            EXPECT_EQ(hex(d->at(W / 2, H - 2)), underline ? hex(kAccent) : hex(ui->p.field));
            EXPECT_EQ(hex(d->at(W / 2, H - 3)), hex(ui->p.field));
            if (underline) {
                EXPECT_EQ(hex(d->at(2, H - 2)), hex(kAccent));
                EXPECT_EQ(hex(d->at(W - 3, H - 2)), hex(kAccent));
                EXPECT_NE(hex(d->at(1, H - 2)), hex(kAccent));
            }
            ASSERT_FALSE(d->areas.empty());
            // The editor's hit area comes last, so it lies on top and gets the text cursor.
            EXPECT_EQ(d->areas.back().t.editor, &ed);
            EXPECT_EQ(d->areas.back().t.cursor, Cursor::Text);
        }
    }
}

TEST_F(Kit, MaskedFieldShowsOneBulletPerCharacter) {
    auto ui = make(true);
    Editor secret, bullets;
    secret.mask = true;
    // Three characters in four bytes; masking must give one bullet per character, not per byte, so
    // the drawing matches three bullets pixel for pixel.
    secret.setText("h\u00e9!");
    bullets.setText("\u2022\u2022\u2022");
    auto a = draw({{240, 0}, {240, 40}}, [&](Ctx& c) { return ui->field(c, secret, "hint"); });
    auto b = draw({{240, 0}, {240, 40}}, [&](Ctx& c) { return ui->field(c, bullets, "hint"); });
    int diff = 0;
    for (int y = 0; y < 22; y++)
        for (int x = 0; x < 240; x++) diff += a->at(x, y) != b->at(x, y);
    EXPECT_EQ(diff, 0);
    // The editor keeps one caret edge per position, which is the character count plus one: four
    // for three characters.
    EXPECT_EQ(secret.edges.size(), 4u);
}

TEST_F(Kit, FocusedFieldsCaretBlinksUntilItRestsTenSeconds) {
    using namespace std::chrono_literals;
    auto ui = make(true);
    Editor ed;
    ed.focused = true;
    const Clock::time_point t0 = Clock::now();
    // The caret of the empty field stands at its text's left edge, 10 px in.
    auto caretAt = [&](Clock::time_point t) {
        auto d = draw({{240, 0}, {240, 40}}, [&](Ctx& c) { return ui->field(c, ed, ""); }, 1, t);
        return std::make_pair(d->at(10, 11) == ui->p.text, d->redrawAt);
    };
    auto [shown, redraw] = caretAt(t0);
    EXPECT_TRUE(shown);
    // The caret blinks in 500 ms phases: shown from t0, hidden at 600 ms with the next change due
    // at 1000 ms, then shown again.
    EXPECT_EQ(redraw, t0 + 500ms);
    std::tie(shown, redraw) = caretAt(t0 + 600ms);
    EXPECT_FALSE(shown);
    EXPECT_EQ(redraw, t0 + 1000ms);
    std::tie(shown, redraw) = caretAt(t0 + 1000ms);
    EXPECT_TRUE(shown);

    // Typing starts the blink anew: the caret shows at once.
    ed.insert("a");
    // The insert carries no time, so the blink restarts at the first draw after it (t0 + 1600 ms):
    // the caret shows, the next change is due 500 ms later at 2100, and by 2200 it is hidden.
    std::tie(shown, redraw) = caretAt(t0 + 1600ms);
    EXPECT_EQ(redraw, t0 + 2100ms);
    std::tie(shown, redraw) = caretAt(t0 + 2200ms);
    EXPECT_FALSE(shown);
    // At t0 + 11700 ms, 10.1 s have passed since the restart, past the ten seconds after which the
    // caret rests and no frame is requested.
    auto late = draw({{240, 0}, {240, 40}}, [&](Ctx& c) { return ui->field(c, ed, ""); }, 1, t0 + 11700ms);
    EXPECT_FALSE(late->redrawAt) << "a resting caret asks for no frames";

    // Without the focus there is no caret and no timer.
    ed.focused = false;
    std::tie(shown, redraw) = caretAt(t0 + 12000ms);
    EXPECT_FALSE(shown);
    EXPECT_FALSE(redraw);
}

TEST_F(Kit, InputMethodCompositionShowsAtTheCaretUnderlined) {
    auto ui = make(false);
    for (bool mask : {false, true}) {
        SCOPED_TRACE(mask ? "masked" : "clear");
        Editor composing, typed;
        // Both editors draw the same letters, one of them partly as composition, with and without
        // masking; only the composition's underline may differ.
        composing.mask = typed.mask = mask;
        composing.setText("ab");
        composing.caret = composing.anchor = 1;
        composing.preedit = "xyz";
        typed.setText("axyzb");
        auto a = draw({{240, 0}, {240, 40}}, [&](Ctx& c) { return ui->field(c, composing, "hint"); });
        auto b = draw({{240, 0}, {240, 40}}, [&](Ctx& c) { return ui->field(c, typed, "hint"); });
        // The same letters (or bullets), and a line under the composition only.
        int differ = 0, elsewhere = 0;
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 240; x++) {
                if (a->at(x, y) == b->at(x, y)) continue;
                differ++;
                // Any difference must lie in the lower half of the 32-pixel field, between the
                // edge before "x" and the edge after "z" in the typed text, with one pixel of
                // slack on each side.
                elsewhere += x < typed.edges[1] - 1 || x > typed.edges[4] + 1 || y < 16;
            }
        EXPECT_GT(differ, 5);
        EXPECT_EQ(elsewhere, 0);
        // The composition is not text: "b" stays the second character, drawn
        // after the composition.
        EXPECT_EQ(composing.text, "ab");
        // The edges cover only the real text, three for "ab", but the edge after "b" sits where it
        // does in the typed "axyzb", because the composition is drawn in front of "b".
        ASSERT_EQ(composing.edges.size(), 3u);
        EXPECT_EQ(composing.edges[1], typed.edges[1]);
        EXPECT_EQ(composing.edges[2], typed.edges[5]);
    }
}

// ---- status ----

TEST_F(Kit, StatusDotColourByText) {
    auto ui = make(false);
    const Palette& p = ui->p;
    struct Case {
        const char* text;
        Color dot;
    };
    // The dot's colour depends on the exact text: case and trailing space count, "Syncing" is
    // matched at the start, "Problem" gives the warning colour, and anything else, including empty
    // text, is faint.
    const Case cases[] = {
        {"Up to date", p.good},
        {"Up to date ", p.faint},
        {"up to date", p.faint},
        {"Syncing", kAccent},
        {"Syncing with Laptop (12 of 40)", kAccent},
        {"syncing", p.faint},
        {"Problem talking to Kitchen: refused", p.warn},
        {"", p.faint},
        {"Waiting", p.faint},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        auto d = draw(upTo(400, 40), [&](Ctx& c) { return ui->status(c, k.text, false); });
        // The dot is 8 pixels high and centred vertically; column 4, row top + 4 is its middle,
        // while row top - 1 and column 9 are expected to be clear.
        int top = (d->d.size.h - 8) / 2;
        EXPECT_EQ(hex(d->at(4, top + 4)), hex(k.dot));
        EXPECT_EQ(d->at(4, top - 1).a, 0);
        EXPECT_EQ(d->at(9, top + 4).a, 0);  // the dot is 8 wide, then the inset
    }
}

// ---- labels and the empty text ----

TEST_F(Kit, LabelTooWideIsCutWithAnEllipsis) {
    auto ui = make(true);
    std::string text = "Pick a folder and it lands in the same place as on the other computer";
    Ops ops;
    Host host;
    // A context built by hand, with no surface, is enough for measuring; label() only records ops
    // into it.
    Ctx c{upTo(120, 40), &ops, 1, Clock::now(), &host};
    auto l = ui->labelLayout(c, text, 13, Weight::Normal);
    EXPECT_TRUE(pango_layout_is_ellipsized(l.get()));
    EXPECT_EQ(pango_layout_get_line_count(l.get()), 1);
    PangoLayoutLine* line = pango_layout_get_line_readonly(l.get(), 0);
    // With ellipsizing, the last glyph of the last run must be the font's ellipsis glyph, which
    // glyphFor looks up in that run's own font.
    auto* last = static_cast<PangoGlyphItem*>(g_slist_last(line->runs)->data);
    hb_codepoint_t g = last->glyphs->glyphs[last->glyphs->num_glyphs - 1].glyph;
    EXPECT_EQ(g, glyphFor(last->item->analysis.font, 0x2026));
    Dims d = ui->label(c, text, 13, Weight::Normal, ui->p.text);
    EXPECT_LE(d.size.w, 120);
    // The cut label fills nearly all of the 120 pixels offered, more than 100 of them.
    EXPECT_GT(d.size.w, 100);

    auto shortLabel = ui->labelLayout(c, "Save", 13, Weight::Normal);
    EXPECT_FALSE(pango_layout_is_ellipsized(shortLabel.get()));
    Dims s = ui->label(c, "Save", 13, Weight::Normal, ui->p.text);
    EXPECT_LT(s.size.w, 60);
    EXPECT_GT(s.baseline, 0);
    // The baseline is counted from the bottom, so for a single line it is less than half the
    // height.
    EXPECT_LT(s.baseline, s.size.h / 2);
}

TEST_F(Kit, EmptyTextWrapsCentredWithoutEllipsisOrHyphens) {
    auto ui = make(false);
    std::string text = "Your other computers are online but are not sharing any folders you don't already "
                       "have. Averyveryveryveryveryveryveryveryveryveryveryveryverylongwordthatcannotfitonone"
                       "lineatallxxxxxxxxxxxxxxx";
    Ops ops;
    Host host;
    // The 900-pixel width offered is far wider than the 460 limit, so wrapping is decided by that
    // limit and not by the constraints.
    Ctx c{{{0, 0}, {900, 400}}, &ops, 1, Clock::now(), &host};
    auto l = ui->emptyLayout(c, text);
    EXPECT_FALSE(pango_layout_is_ellipsized(l.get()));
    EXPECT_GE(pango_layout_get_line_count(l.get()), 3);
    PangoRectangle log;
    pango_layout_get_pixel_extents(l.get(), nullptr, &log);
    EXPECT_LE(log.width, 460);
    PangoFont* font = nullptr;
    // Each run is checked against glyphs from its own font, so that no hyphen, Unicode hyphen or
    // ellipsis is found in any line, even where the overlong word has to be broken.
    for (GSList* ln = pango_layout_get_lines_readonly(l.get()); ln; ln = ln->next) {
        for (GSList* r = static_cast<PangoLayoutLine*>(ln->data)->runs; r; r = r->next) {
            auto* run = static_cast<PangoGlyphItem*>(r->data);
            font = run->item->analysis.font;
            for (int i = 0; i < run->glyphs->num_glyphs; i++) {
                EXPECT_NE(run->glyphs->glyphs[i].glyph, glyphFor(font, '-'));
                EXPECT_NE(run->glyphs->glyphs[i].glyph, glyphFor(font, 0x2010));
                EXPECT_NE(run->glyphs->glyphs[i].glyph, glyphFor(font, 0x2026));
            }
        }
    }

    auto d = draw(upTo(900, 400), [&](Ctx& c) { return ui->empty(c, text); });
    // The empty text takes all the space it is offered and centres its ink in it, within 4 pixels
    // across and 6 down.
    EXPECT_EQ(d->d.size, (Size{900, 400}));
    Rect ink = d->ink();
    EXPECT_NEAR((ink.x0 + ink.x1) / 2.0, 450, 4);
    EXPECT_NEAR((ink.y0 + ink.y1) / 2.0, 200, 6);
    EXPECT_LE(ink.x1 - ink.x0, 460);
    // The same text at scale 2 keeps its 460 dp limit in pixels.
    auto d2 = draw(upTo(1800, 800), [&](Ctx& c) { return ui->empty(c, text); }, 2);
    Rect ink2 = d2->ink();
    EXPECT_LE(ink2.x1 - ink2.x0, 920);
    EXPECT_GT(ink2.x1 - ink2.x0, 460);
}

// ---- buttons, card, glyph ----

TEST_F(Kit, ButtonFillsByKindAndState) {
    auto ui = make(true);
    const Palette& p = ui->p;
    struct Case {
        ButtonKind kind;
        bool hovered, pressed;
        Color fill;
    };
    // Normal buttons use palette colours, and pressing wins over hover; primary buttons darken
    // step by step from plain to hovered to pressed to both.
    const Case cases[] = {
        {ButtonKind::Primary, false, false, hx(0x007AFF)}, {ButtonKind::Primary, true, false, hx(0x0070EA)},
        {ButtonKind::Primary, false, true, hx(0x0066D6)},  {ButtonKind::Primary, true, true, hx(0x005EC4)},
        {ButtonKind::Normal, false, false, p.button},      {ButtonKind::Normal, true, false, p.buttonHover},
        {ButtonKind::Normal, false, true, p.buttonDown},   {ButtonKind::Normal, true, true, p.buttonDown},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << int(k.kind) << k.hovered << k.pressed);
        Click cl;
        cl.hovered = k.hovered;
        cl.pressed = k.pressed;
        auto d = draw(upTo(300, 60), [&](Ctx& c) { return ui->button(c, cl, "Share a folder\u2026", k.kind); });
        EXPECT_EQ(d->d.size.h, 22);
        // Column 3, row 11 is inside the 22-pixel mac button, clear of its label.
        EXPECT_EQ(hex(d->at(3, 11)), hex(k.fill));
        ASSERT_EQ(d->areas.size(), 1u);
        EXPECT_EQ(d->areas[0].t.cursor, Cursor::Hand);
    }
    // As wide as the label plus 14 dp on each side (16 dp in the other flavour).
    Click cl;
    Ops ops;
    Host host;
    Ctx c{upTo(300, 60), &ops, 1, Clock::now(), &host};
    // A label measured on its own gives the button's expected width: mac pads 14 on each side, 28
    // in all.
    int labelW = ui->label(c, "Save", 13, Weight::Normal, p.text).size.w;
    EXPECT_EQ(draw(upTo(300, 60), [&](Ctx& c) { return ui->button(c, cl, "Save", ButtonKind::Normal); })->d.size.w,
              labelW + 28);
    auto win = make(false);
    // The other flavour's button uses 14-point text with 16 of padding on each side and is 32
    // high.
    int winLabelW = win->label(c, "Save", 14, Weight::Normal, p.text).size.w;
    auto wd = draw(upTo(300, 60), [&](Ctx& c) { return win->button(c, cl, "Save", ButtonKind::Normal); });
    EXPECT_EQ(wd->d.size, (Size{winLabelW + 32, 32}));
}

TEST_F(Kit, CardInsetsItsContentOverTheCardColour) {
    auto ui = make(false, true);
    auto d = draw(upTo(200, 200), [&](Ctx& c) {
        return ui->card(c, [](Ctx& c) {
            c.ops->area({10, 10}, {});
            return spacer(c, 50, 30);
        });
    });
    // The card pads its content by 14 on every side: 50 by 30 becomes 78 by 58, and the content's
    // area starts at (14, 14).
    EXPECT_EQ(d->d.size, (Size{50 + 28, 30 + 28}));
    ASSERT_EQ(d->areas.size(), 1u);
    EXPECT_EQ(d->areas[0].origin.x, 14);
    EXPECT_EQ(d->areas[0].origin.y, 14);
    EXPECT_EQ(hex(d->at(30, 30)), hex(ui->p.card));
}

TEST_F(Kit, FolderGlyphShape) {
    auto ui = make(true);
    // At scale 2 the glyph is 36 pixels square, and the points sampled are fractions of that side.
    auto d = draw(upTo(60, 60), [&](Ctx& c) { return ui->folderIcon(c, kAccent); }, 2);
    int s = 36;
    EXPECT_EQ(d->d.size, (Size{s, s}));
    EXPECT_EQ(hex(d->at(s / 2, s * 6 / 10)), hex(kAccent));  // body
    EXPECT_EQ(hex(d->at(s / 10, s * 27 / 100)), hex(kAccent));  // tab
    // Points on the same row as the tab: column 3 is inside the tab, while column 32 to its right
    // is clear.
    EXPECT_EQ(d->at(s * 9 / 10, s * 26 / 100).a, 0);  // beside the tab
    EXPECT_EQ(d->at(s / 2, s / 10).a, 0);  // above
    EXPECT_EQ(d->at(s / 2, s * 95 / 100).a, 0);  // below
}

TEST_F(Kit, SectionTitleAboveOrInsideTheCard) {
    for (bool mac : {true, false}) {
        auto ui = make(mac);
        // Exact constraints make the section fill 300 by 200 whatever the size of its body.
        auto d = draw({{300, 200}, {300, 200}}, [&](Ctx& c) {
            return ui->section(c, "On the network", [](Ctx& c) {
                c.ops->area({1, 1}, {});
                return spacer(c, 0, 0);
            });
        });
        EXPECT_EQ(d->d.size, (Size{300, 200}));
        ASSERT_EQ(d->areas.size(), 1u);
        int inner = mac ? 10 : 14;
        // The body starts below the title; in the mac flavour the card starts there.
        EXPECT_EQ(d->areas[0].origin.x, inner);
        // The body starts 10 in from the left in mac and 14 in the other flavour, and below the
        // title.
        EXPECT_GT(d->areas[0].origin.y, inner + 10);
        // Near the top right corner the mac section is still clear, since its title stands above
        // the card, while the other flavour's card already covers that pixel, since its title sits
        // inside the card.
        EXPECT_EQ(d->at(279, 2).a, mac ? 0 : 255);
    }
}

// ---- layout ----

TEST(Layout, FlexRigidFirstThenWeightedShares) {
    std::vector<Constraints> seen;
    auto probe = [&](Ctx& c) {
        seen.push_back(c.cs);
        c.ops->area({5, 5}, {});
        return spacer(c, 20, 10);
    };
    Ops ops;
    Host host;
    Ctx c{{{0, 0}, {300, 100}}, &ops, 1, Clock::now(), &host};
    // The rigid child is laid out first against the full 300; the remaining 280 is then split by
    // weight out of 2 in total, 280 × 0.85 / 2 = 119 for the last child.
    Dims d = flex(c, Axis::Horizontal, Cross::Center, {rigid(probe), flexed(1.15f, probe), flexed(0.85f, probe)});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].max.w, 300);
    EXPECT_EQ(seen[1].min.w, 161);  // 280 × 1.15 / 2
    EXPECT_EQ(seen[1].max.w, 161);
    EXPECT_EQ(seen[2].min.w, 119);
    EXPECT_EQ(d.size, (Size{300, 10}));
    std::vector<HitArea> areas;
    ops.collect(areas, {0, 0}, {0, 0, 300, 100});
    ASSERT_EQ(areas.size(), 3u);
    // Children sit side by side: the rigid child takes 20, so the second starts at 20 and the
    // third at 20 + 161 = 181; the height, 10, is the tallest child's.
    EXPECT_EQ(areas[1].origin.x, 20);
    EXPECT_EQ(areas[2].origin.x, 181);
}

TEST_F(Kit, FlexBaselineLinesUpTexts) {
    auto ui = make(false);
    std::vector<std::pair<Dims, int>> placed;
    Ops ops;
    Host host;
    Ctx c{upTo(600, 100), &ops, 1, Clock::now(), &host};
    auto text = [&](float sp) {
        // sp is captured by value because each returned lambda outlives the call to text().
        return [&, sp](Ctx& c) {
            c.ops->area({1, 1}, {});
            return ui->label(c, "Online with Kitchen", sp, Weight::Normal, ui->p.text);
        };
    };
    Dims d = flex(c, Axis::Horizontal, Cross::Baseline, {rigid(text(20)), rigid(text(12))});
    std::vector<HitArea> areas;
    ops.collect(areas, {0, 0}, {0, 0, 600, 100});
    ASSERT_EQ(areas.size(), 2u);
    Ops probe;
    // The copied context gets its own ops, so measuring the labels again leaves the recorded
    // layout untouched.
    Ctx pc = c;
    pc.ops = &probe;
    Dims big = ui->label(pc, "Online with Kitchen", 20, Weight::Normal, ui->p.text);
    Dims small = ui->label(pc, "Online with Kitchen", 12, Weight::Normal, ui->p.text);
    // With Cross::Baseline, origin.y + height - baseline is the same y for both labels, and the
    // row's own baseline lands on that same line.
    EXPECT_EQ(areas[0].origin.y + big.size.h - big.baseline, areas[1].origin.y + small.size.h - small.baseline);
    EXPECT_EQ(d.size.h - d.baseline, areas[0].origin.y + big.size.h - big.baseline);
}

TEST(Layout, InsetBackgroundCenterAndClip) {
    Ops ops;
    Host host;
    Ctx c{{{0, 0}, {100, 100}}, &ops, 2, Clock::now(), &host};
    // Insets are given in dp as top, right, bottom and left, and multiplied by the scale of 2: the
    // width shrinks by (2 + 4) × 2 = 12 and the height by (1 + 3) × 2 = 8. The size grows by the
    // same amounts, to 22 by 18, and the baseline by the bottom inset, 3 + 6 = 9.
    Dims d = inset(c, {1, 2, 3, 4}, [](Ctx& c) {
        EXPECT_EQ(c.cs.max, (Size{100 - 12, 100 - 8}));
        return Dims{{10, 10}, 3};
    });
    EXPECT_EQ(d.size, (Size{22, 18}));
    EXPECT_EQ(d.baseline, 9);

    Size bgGot;
    // The background is laid out after the content and gets the content's size as its minimum,
    // here 30 by 12.
    d = background(c, [&](Ctx& c) { bgGot = c.cs.min; return Dims{c.cs.min}; },
                   [](Ctx& c) { return spacer(c, 30, 12); });
    EXPECT_EQ(bgGot, (Size{30, 12}));
    EXPECT_EQ(d.size, (Size{30, 12}));

    Ops cops;
    Ctx cc{Constraints::exact({100, 50}), &cops, 1, Clock::now(), &host};
    center(cc, [](Ctx& c) {
        c.ops->area({10, 10}, {});
        return Dims{{10, 10}};
    });
    clip(cc, [](Ctx& c) {
        c.ops->area({500, 500}, {});
        return Dims{{20, 20}};
    });
    std::vector<HitArea> areas;
    cops.collect(areas, {0, 0}, {0, 0, 100, 50});
    ASSERT_EQ(areas.size(), 2u);
    // center() puts the 10 by 10 child at ((100 - 10) / 2, (50 - 10) / 2) = (45, 20).
    EXPECT_EQ(areas[0].origin.x, 45);
    EXPECT_EQ(areas[0].origin.y, 20);
    // clip() cuts the child's 500 by 500 area down to the 20 by 20 it reports.
    EXPECT_EQ(areas[1].r.x1, 20);
    EXPECT_EQ(areas[1].r.y1, 20);
}

TEST(Layout, ListLaysOutOnlyRowsInViewAndScrolls) {
    ListState st;
    std::vector<int> laid;
    auto frame = [&](int n) {
        laid.clear();
        Ops ops;
        Host host;
        Ctx c{{{0, 0}, {300, 200}}, &ops, 1, Clock::now(), &host};
        return list(c, st, n, [&](Ctx& c, int i) {
            laid.push_back(i);
            // Each row takes the full width offered as its minimum and is 30 pixels high.
            return spacer(c, c.cs.min.w, 30);
        });
    };
    Dims d = frame(100);
    EXPECT_EQ(d.size, (Size{300, 200}));
    // With 200 pixels visible, rows 0 to 6 are laid out (the seventh spans 180 to 210) and the
    // others are skipped.
    EXPECT_EQ(laid, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(st.overflow);

    // A pending scroll of 95 is applied during the next frame as 3 whole rows plus 5 pixels; the
    // rows that show are then 3 through 9.
    st.pending = 95;
    frame(100);
    EXPECT_EQ(st.first, 3);
    EXPECT_EQ(st.offset, 5);
    for (int i : laid) EXPECT_TRUE(i >= 3 && i <= 9) << i;

    // Scrolling is clamped at the end: 3000 - 200 = 2800 pixels, which is row 93 plus 10.
    st.pending = 1e6;
    frame(100);
    EXPECT_EQ(st.first, 93);
    EXPECT_EQ(st.offset, 10);
    for (int i : laid) EXPECT_GE(i, 93);

    st.pending = -1e6;
    frame(100);
    EXPECT_EQ(st.first, 0);
    EXPECT_EQ(st.offset, 0);

    // The list shrinks under a scrolled position.
    st.first = 50;
    d = frame(3);
    EXPECT_EQ(st.first, 0);
    EXPECT_EQ(d.size, (Size{300, 90}));
    EXPECT_FALSE(st.overflow);
}

TEST_F(Kit, ScrollIndicatorDragsClicksAndLightsUp) {
    ListState st;
    std::unique_ptr<Drawn> d;
    // 100 rows of 30 px in a list 200 px high: the track stands for 3000 px.
    auto frame = [&] {
        d = draw(upTo(300, 200), [&](Ctx& c) {
            return list(c, st, 100, [&](Ctx& c, int) { return spacer(c, c.cs.min.w, 30); });
        });
    };
    frame();
    const HitArea* track = nullptr;
    for (const HitArea& a : d->areas)
        if (a.t.bar == &st) track = &a;
    ASSERT_NE(track, nullptr);
    // The track is a hit area 10 pixels wide on the list's right edge, bound to the list state.
    EXPECT_EQ(track->r, (Rect{290, 0, 300, 200}));
    // The indicator: 200 × 200 / 3000 px long at the top, black at alpha 150.
    EXPECT_EQ(st.barTop, 0);
    // The indicator is 200 × 200 / 3000 = 13.3 pixels long, stored as 13.
    EXPECT_EQ(st.barBottom, 13);
    EXPECT_EQ(d->at(295, 6), hxA(0x000000, 150));

    Input in;
    in.newFrame(d->areas);
    in.motion(150, 100);
    EXPECT_FALSE(st.barHovered);
    // Moving the pointer onto the indicator lights it up and returns true, meaning a new frame is
    // wanted; the next frame draws it at alpha 200 instead of 150.
    EXPECT_TRUE(in.motion(295, 6));
    EXPECT_TRUE(st.barHovered);
    frame();
    in.newFrame(d->areas);
    EXPECT_EQ(d->at(295, 6), hxA(0x000000, 200));

    // Dragging the indicator 20 px down scrolls 20 × 15 px: ten rows.
    in.press(295, 6, 1, false);
    in.motion(295, 16);
    // Once pressed, the indicator keeps the drag and its hover even with the pointer off the
    // track; releasing it ends both.
    in.motion(150, 26);  // the drag follows the pointer off the track
    EXPECT_TRUE(st.barHovered);
    in.release(150, 26);
    EXPECT_FALSE(st.barHovered);
    frame();
    in.newFrame(d->areas);
    // A 20-pixel drag at 3000 / 200 = 15 pixels per track pixel scrolls 300 pixels, exactly ten
    // rows of 30 with nothing left over.
    EXPECT_EQ(st.first, 10);
    EXPECT_EQ(st.offset, 0);
    EXPECT_EQ(d->at(295, 6), Color{}) << "the indicator moved down";
    EXPECT_EQ(d->at(295, 26), hxA(0x000000, 150));

    // A press on the track below centres the indicator there.
    in.press(295, 150, 1, false);
    in.release(295, 150);
    frame();
    // A press on the track outside the indicator moves it so that its middle is within a pixel of
    // the press.
    EXPECT_LE(std::abs((st.barTop + st.barBottom) / 2 - 150), 1) << st.barTop << " " << st.barBottom;

    // The wheel over the track still scrolls the list.
    in.newFrame(d->areas);
    int first = st.first;
    EXPECT_TRUE(in.scroll(295, 100, 60));
    frame();
    // A wheel delta of 60 over the track scrolls two rows of 30.
    EXPECT_EQ(st.first, first + 2);
}

// ---- input ----

TEST_F(Kit, PointerGoesToTheTopmostAreaOnly) {
    auto ui = make(false);
    Click rowClick, btn;
    auto d = draw(upTo(400, 100), [&](Ctx& c) {
        return ui->row(c, rowClick, false, false, [&](Ctx& c) {
            return align(c, Align::End, Align::Mid, [&](Ctx& c) { return ui->button(c, btn, "Sync here\u2026", ButtonKind::Normal); });
        });
    });
    Input in;
    in.newFrame(d->areas);
    // The button's area comes last, on top of the row's area that contains it; the pointer is
    // placed at its centre.
    const Rect b = d->areas.back().r;
    double bx = (b.x0 + b.x1) / 2.0, by = (b.y0 + b.y1) / 2.0;

    in.motion(bx, by);
    EXPECT_TRUE(btn.hovered);
    EXPECT_FALSE(rowClick.hovered);
    EXPECT_EQ(in.cursor(), Cursor::Hand);
    in.press(bx, by, 1, false);
    EXPECT_TRUE(btn.pressed);
    in.release(bx, by);
    EXPECT_FALSE(btn.pressed);
    // clicked() reports a finished click once and then clears it; the row underneath never sees
    // the click.
    EXPECT_TRUE(btn.clicked());
    EXPECT_FALSE(btn.clicked());
    EXPECT_FALSE(rowClick.clicked());

    // A press that ends outside its area is no click.
    in.press(bx, by, 1, false);
    // The release at column 5 is outside the button, so the press is dropped; hover follows the
    // pointer onto the row and the cursor goes back to default.
    in.release(5, by);
    EXPECT_FALSE(btn.clicked());
    EXPECT_TRUE(rowClick.hovered);
    EXPECT_EQ(in.cursor(), Cursor::Default);

    in.press(5, by, 1, false);
    in.release(5, by);
    EXPECT_TRUE(rowClick.clicked());
    // Leaving the window clears hover on everything.
    in.leave();
    EXPECT_FALSE(rowClick.hovered);
}

TEST_F(Kit, ClickingTheFieldFocusesItAndPlacesTheCaret) {
    auto ui = make(true);
    Editor ed;
    ed.setText("hello world");
    auto d = draw({{240, 0}, {240, 40}}, [&](Ctx& c) { return ui->field(c, ed, ""); });
    Input in;
    in.newFrame(d->areas);
    // "hello world" has 11 characters and so 12 caret edges.
    ASSERT_EQ(ed.edges.size(), 12u);
    // A press 0.4 pixels past edge 5 snaps to that edge, and pressing inside the field also takes
    // the focus.
    in.press(ed.edges[5] + 0.4, 10, 1, false);
    in.release(ed.edges[5] + 0.4, 10);
    EXPECT_TRUE(ed.focused);
    EXPECT_EQ(ed.caret, 5u);
    // With shift held the press keeps the anchor and only moves the caret.
    in.press(ed.edges[8], 10, 1, true);  // shift extends
    EXPECT_EQ(ed.anchor, 5u);
    EXPECT_EQ(ed.caret, 8u);
    in.motion(ed.edges[11], 10);  // dragging extends
    EXPECT_EQ(ed.caret, 11u);
    in.release(ed.edges[11], 10);
    // A press count of 2 selects the word under the pointer.
    in.press(ed.edges[2], 10, 2, false);  // double press selects the word
    EXPECT_EQ(ed.copyText(), "hello");
    in.release(ed.edges[2], 10);
    // Column 300 is past the 240-pixel field, so the press lands outside every editor and focus is
    // cleared.
    in.press(300, 10, 1, false);  // elsewhere: focus goes
    EXPECT_FALSE(ed.focused);
    EXPECT_EQ(in.focus, nullptr);
}

TEST(Editor, KeysMoveSelectAndEdit) {
    Editor ed;
    // The text is 14 bytes, with two spaces between "two" and "three", and the caret ends at its
    // end.
    ed.insert("one two  three");
    EXPECT_EQ(ed.caret, ed.text.size());
    EXPECT_TRUE(ed.key(GDK_KEY_Left, GDK_CONTROL_MASK));
    // Control-Left from 14 stops at 9, the start of "three"; with shift as well it extends to 4,
    // taking both spaces into the selection.
    EXPECT_EQ(ed.caret, 9u);
    EXPECT_TRUE(ed.key(GDK_KEY_Left, GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    EXPECT_EQ(ed.copyText(), "two  ");
    EXPECT_TRUE(ed.key(GDK_KEY_Left, 0));  // collapses to the selection's start
    EXPECT_EQ(ed.caret, 4u);
    EXPECT_FALSE(ed.hasSelection());
    EXPECT_TRUE(ed.key(GDK_KEY_End, GDK_SHIFT_MASK));
    EXPECT_EQ(ed.copyText(), "two  three");
    EXPECT_TRUE(ed.key(GDK_KEY_Home, 0));
    EXPECT_EQ(ed.caret, 0u);
    EXPECT_TRUE(ed.key(GDK_KEY_Right, GDK_CONTROL_MASK));
    EXPECT_EQ(ed.caret, 3u);
    // Control-BackSpace from 3 removes "one"; Delete then removes the leading space.
    EXPECT_TRUE(ed.key(GDK_KEY_BackSpace, GDK_CONTROL_MASK));
    EXPECT_EQ(ed.text, " two  three");
    EXPECT_TRUE(ed.key(GDK_KEY_Delete, 0));
    EXPECT_EQ(ed.text, "two  three");
    EXPECT_TRUE(ed.key(GDK_KEY_a, GDK_CONTROL_MASK));
    // Inserting with everything selected replaces the selection, and the newline becomes a space.
    ed.insert("\u00e9t\u00e9\nx");
    EXPECT_EQ(ed.text, "\u00e9t\u00e9 x");
    EXPECT_TRUE(ed.key(GDK_KEY_BackSpace, 0));
    EXPECT_TRUE(ed.key(GDK_KEY_Left, 0));
    // After BackSpace removes "x", the caret is moved before the trailing space, so BackSpace
    // takes the two-byte "é" as a whole.
    EXPECT_TRUE(ed.key(GDK_KEY_BackSpace, 0));  // removes a whole two-byte character
    EXPECT_EQ(ed.text, "\u00e9t ");
    EXPECT_FALSE(ed.key(GDK_KEY_a, 0));  // plain characters come through the input method
    EXPECT_FALSE(ed.key(GDK_KEY_Tab, 0));

    std::vector<EditorEvent> evs;
    EditorEvent e;
    while (ed.nextEvent(e)) evs.push_back(e);
    EXPECT_FALSE(evs.empty());
    EXPECT_TRUE(std::all_of(evs.begin(), evs.end(), [](EditorEvent e) { return e == EditorEvent::Change; }));
    EXPECT_TRUE(ed.key(GDK_KEY_Return, 0));
    EXPECT_TRUE(ed.key(GDK_KEY_KP_Enter, 0));
    ASSERT_TRUE(ed.nextEvent(e));
    EXPECT_EQ(e, EditorEvent::Submit);
    ASSERT_TRUE(ed.nextEvent(e));
    EXPECT_EQ(e, EditorEvent::Submit);
    EXPECT_FALSE(ed.nextEvent(e));
}

TEST(Editor, MaskedTextNeverCopiesAndHidesItsWords) {
    Editor ed;
    ed.mask = true;
    ed.setText("correct horse battery");
    ed.selectAll();
    // A masked field copies nothing even with everything selected.
    EXPECT_EQ(ed.copyText(), "");
    ed.key(GDK_KEY_End, 0);
    // Masked text has no visible words, so word moves jump straight to the start or the end.
    EXPECT_TRUE(ed.key(GDK_KEY_Left, GDK_CONTROL_MASK));
    EXPECT_EQ(ed.caret, 0u);
    EXPECT_TRUE(ed.key(GDK_KEY_Right, GDK_CONTROL_MASK));
    EXPECT_EQ(ed.caret, ed.text.size());
    // After setText the text must pass GLib's UTF-8 check.
    ed.setText("\xff" "ab");  // invalid UTF-8 is made valid
    EXPECT_TRUE(g_utf8_validate(ed.text.data(), gssize(ed.text.size()), nullptr));
}

TEST(Flash, SayShowsForFourSecondsAndClickStatesStay) {
    UI ui;
    auto t = Clock::now();
    ui.say("Passphrase saved.", t);
    EXPECT_EQ(ui.flash, "Passphrase saved.");
    // A message stays for four seconds after it is said; a newer one replaces it and restarts the
    // four seconds from its own time, 3 + 4 = 7.
    EXPECT_EQ(ui.flashUntil, t + std::chrono::seconds(4));
    ui.say("Newer", t + std::chrono::seconds(3));
    EXPECT_EQ(ui.flashUntil, t + std::chrono::seconds(7));
    Click& a = ui.click(ui.rowClicks, "x");
    a.clicks = 2;
    // click() keeps one Click per key, so a second lookup returns the same object with its pending
    // clicks intact.
    EXPECT_EQ(&ui.click(ui.rowClicks, "x"), &a);
    EXPECT_EQ(ui.click(ui.rowClicks, "x").clicks, 2);
    EXPECT_EQ(ui.iconColour(false), ui.p.accent);
}

}  // namespace
}  // namespace qm
