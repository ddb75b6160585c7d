// The widget kit: every widget lays out from the constraints it is given and
// the state it is handed, records its drawing and input areas, and returns its
// dimensions.
#include "window/ui.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <numbers>
#include <climits>

namespace qm {

namespace {

using LayoutRef = std::shared_ptr<PangoLayout>;

// Widths at or above this count as unbounded, so labelLayout sets a Pango width only below it, and
// multiplying by PANGO_SCALE then cannot overflow an int.
constexpr int kUnbounded = INT_MAX / PANGO_SCALE / 2;

// The caret of a focused field shows for the first half of every second and
// stops blinking, shown, 10 s after it last moved.
constexpr auto kBlinkPeriod = std::chrono::milliseconds(1000);
constexpr auto kBlinkFor = std::chrono::seconds(10);

// Whether the caret shows at now, asking for the frame of its next change.
// The blink starts anew whenever the text, the caret or the focus changed
// since the last frame.
bool caretShows(Ctx& c, Editor& ed) {
    // Clearing seenFocused while unfocused makes the next focus restart the blink, even when the
    // caret and text are unchanged.
    if (!ed.focused) {
        ed.seenFocused = false;
        return false;
    }
    if (!ed.seenFocused || ed.seenCaret != ed.caret || ed.seenText != ed.text) {
        ed.blinkStart = c.now;
        ed.seenFocused = true;
        ed.seenCaret = ed.caret;
        ed.seenText = ed.text;
    }
    // Time since the last restart of the blink; the caret shows while since % kBlinkPeriod is in
    // the first half.
    auto since = c.now - ed.blinkStart;
    // After kBlinkFor the caret stays shown and no timed redraw is asked for, so an idle focused
    // field stops producing frames.
    if (since >= kBlinkFor) return true;
    auto half = kBlinkPeriod / 2;
    // Asks for a frame at the next half-period edge: with half = 500 ms and since = 1200 ms, since
    // % half = 200, so the redraw comes 300 ms later, at 1500 ms, when the caret hides.
    if (c.host) c.host->redrawAtTime(c.now + (half - since % half));
    return since % kBlinkPeriod < half;
}

// g_utf8_make_valid replaces invalid sequences so Pango is always handed valid UTF-8; the result
// is copied into a std::string and the GLib buffer is freed.
std::string validUTF8(std::string_view s) {
    char* v = g_utf8_make_valid(s.data(), gssize(s.size()));
    std::string out = v;
    g_free(v);
    return out;
}

// The font size is set absolutely, in Pango units, from c.sp(sp); the shared_ptr drops the layout
// with g_object_unref once the last holder, possibly a recorded drawing, lets go.
LayoutRef makeLayout(const UI& ui, Ctx& c, std::string_view text, float sp, Weight w) {
    PangoLayout* l = pango_layout_new(ui.shaper->context);
    auto desc = ui.fnt(w);
    pango_font_description_set_absolute_size(desc.get(), double(c.sp(sp)) * PANGO_SCALE);
    pango_layout_set_font_description(l, desc.get());
    std::string t = validUTF8(text);
    pango_layout_set_text(l, t.data(), int(t.size()));
    return LayoutRef(l, g_object_unref);
}

// Draws a laid-out text with its logical rectangle's corner at (0, 0) and
// returns that rectangle's size and the baseline.
Dims drawText(Ctx& c, const LayoutRef& l, Color col) {
    PangoRectangle log;
    pango_layout_get_pixel_extents(l.get(), nullptr, &log);
    // top is the distance from the logical rectangle's top to the baseline; the returned baseline
    // is measured up from the bottom, so with height 20 and top 15 it is 5.
    int top = PANGO_PIXELS(pango_layout_get_baseline(l.get())) - log.y;
    // The size is clamped to the constraints, so the text may overflow or leave room; the drawing
    // is shifted by -log.x, -log.y so the logical corner lands at the origin.
    Size size = c.cs.constrain({log.width, log.height});
    c.ops->draw([l, col, log](cairo_t* cr) {
        setColor(cr, col);
        cairo_move_to(cr, -log.x, -log.y);
        pango_cairo_show_layout(cr, l.get());
    });
    return {size, size.h - top};
}

// Raises the minimum height to h without passing the maximum: with min.h 0, max.h 30 and h 36 the
// result is 30; when max.h is below min.h, min.h is kept.
Constraints atLeastHigh(const Constraints& cs, int h) {
    Constraints out = cs;
    out.min.h = std::min(std::max(cs.min.h, h), std::max(cs.max.h, cs.min.h));
    return out;
}

}  // namespace

// Builds the path only; the caller fills or strokes it.
void rrect(const Ctx& c, cairo_t* cr, Size size, float radiusDp) {
    roundedRectPath(cr, 0, 0, size.w, size.h, c.dp(radiusDp));
}

// The radius is turned into pixels here, so the recorded drawing needs no Ctx.
void fillRR(Ctx& c, Size size, float radiusDp, Color col) {
    int r = c.dp(radiusDp);
    c.ops->draw([=](cairo_t* cr) {
        roundedRectPath(cr, 0, 0, size.w, size.h, r);
        setColor(cr, col);
        cairo_fill(cr);
    });
}

void strokeRR(Ctx& c, Size size, float radiusDp, int width, Color col) {
    int r = c.dp(radiusDp);
    c.ops->draw([=](cairo_t* cr) {
        roundedRectPath(cr, 0, 0, size.w, size.h, r);
        setColor(cr, col);
        cairo_set_line_width(cr, width);
        cairo_stroke(cr);
    });
}

void fillRect(Ctx& c, Rect r, Color col) {
    c.ops->draw([=](cairo_t* cr) {
        cairo_rectangle(cr, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
        setColor(cr, col);
        cairo_fill(cr);
    });
}

std::unique_ptr<PangoFontDescription, void (*)(PangoFontDescription*)> UI::fnt(Weight w) const {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, family.c_str());
    pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
    // The Pango weight is the normal 400 plus the Weight's value.
    pango_font_description_set_weight(d, PangoWeight(400 + int(w)));
    return {d, pango_font_description_free};
}

// Single-paragraph mode keeps line breaks on one line; with a bounded width the text is cut with
// an ellipsis at the end instead of wrapping.
std::shared_ptr<PangoLayout> UI::labelLayout(Ctx& c, std::string_view text, float sp, Weight w) const {
    LayoutRef l = makeLayout(*this, c, text, sp, w);
    pango_layout_set_single_paragraph_mode(l.get(), TRUE);
    if (c.cs.max.w < kUnbounded) {
        pango_layout_set_width(l.get(), c.cs.max.w * PANGO_SCALE);
        pango_layout_set_ellipsize(l.get(), PANGO_ELLIPSIZE_END);
    }
    return l;
}

Dims UI::label(Ctx& c, std::string_view text, float sp, Weight w, Color col) const {
    return drawText(c, labelLayout(c, text, sp, w), col);
}

// std::map::operator[] makes a default Click the first time a key is used, and the reference stays
// valid because map nodes never move.
Click& UI::click(std::map<std::string, Click>& table, const std::string& key) { return table[key]; }

void UI::say(std::string msg, Clock::time_point now) {
    flash = std::move(msg);
    flashUntil = now + kFlashLife;
}

// background lays out the inset content first and hands the card shape exact constraints, so
// c.cs.min there is the content's size plus m.inner on each side.
Dims UI::card(Ctx& c, const Widget& content) const {
    return background(
        c,
        [&](Ctx& c) {
            Size s = c.cs.min;
            fillRR(c, s, m.cardRadius, p.card);
            if (m.cardBorder) strokeRR(c, s, m.cardRadius, 1, p.cardBorder);
            return Dims{s};
        },
        [&](Ctx& c) { return inset(c, {m.inner, m.inner, m.inner, m.inner}, content); });
}

Dims UI::button(Ctx& c, Click& cl, std::string_view text, ButtonKind kind) const {
    bool primary = kind == ButtonKind::Primary;
    float side = m.mac ? 14 : 16;
    Color fill, border;
    if (primary) {
        fill = p.accent;
        // A pressed, hovered button is shaded twice, 0.92 and then 0.84.
        if (cl.hovered) fill = shade(fill, 0.92f);
        if (cl.pressed) fill = shade(fill, 0.84f);
        border = hxA(0x000000, 0x20);
    } else {
        fill = cl.pressed ? p.buttonDown : cl.hovered ? p.buttonHover : p.button;
        border = p.buttonBorder;
    }
    Weight weight = primary && m.mac ? Weight::Medium : Weight::Normal;
    Color textCol = primary ? p.onAccent : p.text;
    return background(
        c,
        [&](Ctx& c) {
            Size s = c.cs.min;
            fillRR(c, s, m.ctlRadius, fill);
            if (border.a > 0) strokeRR(c, s, m.ctlRadius, 1, border);
            // The hit area is recorded with the background, so it covers the whole button, padding
            // included.
            c.ops->area(s, Target{.click = &cl, .cursor = Cursor::Hand});
            return Dims{s};
        },
        [&](Ctx& c) {
            // At least m.buttonH high, padded by side on left and right, with the label centred.
            return constrained(c, atLeastHigh(c.cs, c.dp(m.buttonH)), [&](Ctx& c) {
                return inset(c, {0, side, 0, side}, [&](Ctx& c) {
                    return center(c, [&](Ctx& c) { return label(c, text, m.body, weight, textCol); });
                });
            });
        });
}

Dims UI::toggle(Ctx& c, Switch& sw) const {
    // Pending clicks are applied before drawing, so this frame already shows the new value;
    // whether any arrived is not needed here.
    sw.update();
    int w = c.dp(m.mac ? 26 : 40), h = c.dp(m.mac ? 15 : 20), k = c.dp(m.mac ? 13 : 12);
    // pad centres the knob vertically: on mac at scale 1, h = 15 and k = 13 give pad 1, and when
    // on the knob's left is 26 - 1 - 13 = 12.
    int pad = (h - k) / 2;
    Color track = p.switchOff;
    if (sw.value) track = m.mac ? (p.dark ? hx(0x30D158) : hx(0x34C759)) : p.accent;
    c.ops->draw([=](cairo_t* cr) {
        roundedRectPath(cr, 0, 0, w, h, h / 2);
        setColor(cr, track);
        cairo_fill(cr);
    });
    // Only an off switch outside the mac look gets a faint outline.
    if (!m.mac && !sw.value) strokeRR(c, {w, h}, 10, 1, p.faint);
    Color knob = m.mac ? p.switchKnob : (sw.value ? p.onAccent : p.text);
    int left = sw.value ? w - pad - k : pad;
    c.ops->draw([=](cairo_t* cr) {
        cairo_arc(cr, left + k / 2.0, pad + k / 2.0, k / 2.0, 0, 2 * std::numbers::pi);
        setColor(cr, knob);
        cairo_fill(cr);
    });
    // The whole track takes clicks, not just the knob.
    c.ops->area({w, h}, Target{.click = &sw.click, .cursor = Cursor::Hand});
    return {{w, h}};
}

Dims UI::folderIcon(Ctx& c, Color col) const {
    // The folder shape is drawn as fractions of an 18 dp square, so it scales with the side.
    int s = c.dp(18);
    c.ops->draw([=](cairo_t* cr) {
        double d = s;
        cairo_move_to(cr, 0, 0.22 * d);
        cairo_line_to(cr, 0.38 * d, 0.22 * d);
        cairo_line_to(cr, 0.46 * d, 0.32 * d);
        cairo_line_to(cr, d, 0.32 * d);
        cairo_line_to(cr, d, 0.88 * d);
        cairo_line_to(cr, 0, 0.88 * d);
        cairo_close_path(cr);
        setColor(cr, col);
        cairo_fill(cr);
    });
    return {{s, s}};
}

Dims UI::section(Ctx& c, std::string_view title, const Widget& body) const {
    // The mac look puts the title above the card; the other look puts it inside. In both, the body
    // is flexed to take the height that is left.
    if (m.mac) {
        return flex(c, Axis::Vertical, Cross::Start,
                    {rigid([&](Ctx& c) {
                         return inset(c, {0, 0, 6, 8}, [&](Ctx& c) { return label(c, title, 13, Weight::Bold, p.text); });
                     }),
                     flexed(1, [&](Ctx& c) { return card(c, body); })});
    }
    return card(c, [&](Ctx& c) {
        return flex(c, Axis::Vertical, Cross::Start,
                    {rigid([&](Ctx& c) {
                         return inset(c, {0, 0, 8, 4}, [&](Ctx& c) { return label(c, title, m.head, Weight::SemiBold, p.text); });
                     }),
                     flexed(1, body)});
    });
}

Dims UI::row(Ctx& c, Click& cl, bool selected, bool last, const Widget& content) const {
    Color fill = selected ? p.selected : cl.hovered ? p.hover : Color{};
    return background(
        c,
        [&](Ctx& c) {
            Size s = c.cs.min;
            int W = s.w, H = s.h;
            // The row's area takes no cursor, so the pointer keeps the default cursor over it.
            c.ops->area(s, Target{.click = &cl});
            if (fill.a > 0) {
                if (m.mac) {
                    int in = c.dp(4), r = c.dp(5);
                    c.ops->draw([=](cairo_t* cr) {
                        roundedRectPath(cr, in, 0, W - 2 * in, H, r);
                        setColor(cr, fill);
                        cairo_fill(cr);
                    });
                } else {
                    fillRR(c, s, 4, fill);
                }
            }
            if (selected && m.selectBar) {
                int bw = c.dp(3), r = c.dp(2);
                Color accent = p.accent;
                c.ops->draw([=](cairo_t* cr) {
                    // The selection bar spans the middle half of the row: for H = 40 it starts at
                    // y 10 and is 20 high.
                    roundedRectPath(cr, 0, H / 4, bw, 3 * H / 4 - H / 4, r);
                    setColor(cr, accent);
                    cairo_fill(cr);
                });
            }
            // A one-pixel divider on the bottom edge, inset 12 dp on both sides, left out under
            // selected and last rows.
            if (!selected && !last) fillRect(c, {c.dp(12), H - 1, W - c.dp(12), H}, p.divider);
            return Dims{s};
        },
        [&](Ctx& c) {
            Constraints cs = atLeastHigh(c.cs, c.dp(m.rowHeight));
            // Rows take the full maximum width and at least m.rowHeight of height.
            cs.min.w = cs.max.w;
            return constrained(c, cs, [&](Ctx& c) { return inset(c, {0, 12, 0, 12}, content); });
        });
}

Dims UI::field(Ctx& c, Editor& ed, std::string_view hint) const {
    bool focused = ed.focused;
    int side = c.dp(10);
    // The editor: the text (one bullet per character when masked) with an
    // input method's composition at the caret, underlined, or the hint; the
    // selection and the blinking caret; scrolled to keep the caret in view.
    auto editor = [&](Ctx& c) {
        int W = c.cs.max.w;
        size_t n = ed.chars();
        size_t at = ed.charAt(ed.caret);
        std::string preedit = ed.preedit;
        // np counts the composition in characters, not bytes, to match the character indices used
        // below.
        size_t np = size_t(g_utf8_strlen(preedit.data(), gssize(preedit.size())));
        std::string shown;
        // Masked, n + np bullets are shown, so neither the text nor the composition is visible.
        if (ed.mask)
            for (size_t i = 0; i < n + np; i++) shown += "\u2022";
        else
            shown = ed.text.substr(0, ed.caret) + preedit + ed.text.substr(ed.caret);
        LayoutRef l = makeLayout(*this, c, shown, m.body, Weight::Normal);
        pango_layout_set_single_paragraph_mode(l.get(), TRUE);
        // Byte offset in shown of its character i.
        auto shownByte = [&](size_t i) {
            // A bullet (U+2022) takes three bytes in UTF-8, so character i starts at byte 3 * i.
            if (ed.mask) return int(3 * i);
            return int(g_utf8_offset_to_pointer(shown.data(), glong(i)) - shown.data());
        };
        // The underline covers the np composed characters after the caret; Pango attributes take
        // byte indices of shown.
        if (np > 0) {
            PangoAttrList* attrs = pango_attr_list_new();
            PangoAttribute* u = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
            u->start_index = guint(shownByte(at));
            u->end_index = guint(shownByte(at + np));
            pango_attr_list_insert(attrs, u);
            pango_layout_set_attributes(l.get(), attrs);
            pango_attr_list_unref(attrs);
        }
        PangoRectangle log;
        pango_layout_get_pixel_extents(l.get(), nullptr, &log);
        auto xOf = [&](size_t i) {
            PangoRectangle pos;
            pango_layout_index_to_pos(l.get(), shownByte(i), &pos);
            return PANGO_PIXELS(pos.x);
        };
        // The boundaries of the text's own characters; the composition sits
        // between those before and after the caret.
        std::vector<int> edges(n + 1);
        // Boundaries up to the caret keep their index, and later ones skip the composition: for
        // "ab|cd" with one composed character, edges[3] is xOf(4) and edges[4] is xOf(5).
        for (size_t i = 0; i <= n; i++) edges[i] = xOf(i <= at ? i : i + np);
        // The caret sits at the input method's own cursor inside the composition, never beyond its
        // end.
        int caretX = xOf(at + std::min(ed.preeditCursor, np));
        int textW = log.width;
        // Scrolls just enough to keep the caret inside [0, W - 1]: with W = 100, caretX = 150 and
        // scrollX = 0, scrollX becomes 51 and the caret is drawn at 99.
        if (caretX - ed.scrollX > W - 1) ed.scrollX = caretX - W + 1;
        if (caretX - ed.scrollX < 0) ed.scrollX = caretX;
        // Then clamped, so the text never scrolls past its end or to the left of its start.
        ed.scrollX = std::clamp(ed.scrollX, 0, std::max(0, textW - W + 1));
        int scroll = ed.scrollX;
        ed.edges.resize(n + 1);
        // Stored edges are from the left edge of the field's whole input area, which starts side
        // before the text, so pointTo can compare them with a pointer x.
        for (size_t i = 0; i <= n; i++) ed.edges[i] = side + edges[i] - scroll;

        int H = log.height;
        int top = PANGO_PIXELS(pango_layout_get_baseline(l.get())) - log.y;
        Ops ops;
        // The hint shows only when both the text and the composition are empty; it gets width W,
        // so labelLayout ellipsizes it, and the height grows to fit it.
        if (n == 0 && np == 0) {
            Ctx hc = c;
            hc.ops = &ops;
            hc.cs = {{0, 0}, {W, c.cs.max.h}};
            Dims d = label(hc, hint, m.body, Weight::Normal, p.faint);
            H = std::max(H, d.size.h);
        }
        if (ed.hasSelection()) {
            // Caret and anchor are byte offsets, so both are turned into character indices before
            // indexing edges.
            int a = edges[ed.charAt(std::min(ed.caret, ed.anchor))] - scroll;
            int b = edges[ed.charAt(std::max(ed.caret, ed.anchor))] - scroll;
            Color sel = p.accent;
            sel.a = 0x60;
            ops.draw([=](cairo_t* cr) {
                cairo_rectangle(cr, a, 0, b - a, log.height);
                setColor(cr, sel);
                cairo_fill(cr);
            });
        }
        Color textCol = p.text;
        ops.draw([=](cairo_t* cr) {
            setColor(cr, textCol);
            cairo_move_to(cr, -scroll - log.x, -log.y);
            pango_cairo_show_layout(cr, l.get());
        });
        // caretShows is called on every frame so it can restart the blink and ask for the next
        // frame.
        if (caretShows(c, ed)) {
            int cw = std::max(1, c.dp(1));
            // The caret is held inside the width so it stays visible at the right edge.
            int x = std::min(caretX - scroll, W - cw);
            ops.draw([=](cairo_t* cr) {
                cairo_rectangle(cr, x, 0, cw, log.height);
                setColor(cr, textCol);
                cairo_fill(cr);
            });
        }
        // Clipped to W x H so scrolled text does not spill over the field's padding.
        c.ops->add(std::move(ops), {0, 0}, Size{W, H});
        return Dims{{W, H}, H - top};
    };
    return background(
        c,
        [&](Ctx& c) {
            Size s = c.cs.min;
            fillRR(c, s, m.ctlRadius, p.field);
            strokeRR(c, s, m.ctlRadius, 1, focused ? p.accent : p.fieldBorder);
            // Outside the mac look, focus also draws a 2 dp accent line along the bottom, 2 dp in
            // from each side.
            if (!m.mac && focused) fillRect(c, {c.dp(2), s.h - c.dp(2), s.w - c.dp(2), s.h}, p.accent);
            // The input area covers the padding too, which is why the edges include side.
            c.ops->area(s, Target{.editor = &ed, .cursor = Cursor::Text});
            return Dims{s};
        },
        [&](Ctx& c) {
            return constrained(c, atLeastHigh(c.cs, c.dp(m.fieldH)), [&](Ctx& c) {
                return inset(c, {0, 10, 0, 10}, [&](Ctx& c) {
                    // tight drops the minimum width, so the centred editor is laid out at the
                    // maximum width it can get.
                    return center(c, [&](Ctx& c) { return tight(c, editor); });
                });
            });
        });
}

Color UI::iconColour(bool selected) const { return selected && m.mac ? p.selText : p.accent; }

Dims UI::status(Ctx& c, std::string_view text, bool selected) const {
    Color dot = p.faint;
    // The dot's colour is picked by matching the status text: an exact match or a prefix.
    if (text == "Up to date") dot = p.good;
    else if (text.starts_with("Syncing")) dot = p.accent;
    else if (text.starts_with("Problem")) dot = p.warn;
    Color col = selected && m.mac ? hxA(0xFFFFFF, 0xDD) : p.muted;
    // The 15 dp left inset leaves room for the 8 dp dot, which is centred on the label's height.
    Dims d = inset(c, {0, 0, 0, 15}, [&](Ctx& c) { return label(c, text, m.small, Weight::Normal, col); });
    int size = c.dp(8);
    int top = (d.size.h - size) / 2;
    c.ops->draw([=](cairo_t* cr) {
        cairo_arc(cr, size / 2.0, top + size / 2.0, size / 2.0, 0, 2 * std::numbers::pi);
        setColor(cr, dot);
        cairo_fill(cr);
    });
    return d;
}

std::shared_ptr<PangoLayout> UI::emptyLayout(Ctx& c, std::string_view text) const {
    LayoutRef l = makeLayout(*this, c, text, m.body, Weight::Normal);
    // Wraps at the available width, but at most 460 dp, centred, breaking inside words when needed
    // and without hyphens.
    int width = std::min(c.cs.max.w, c.dp(460));
    pango_layout_set_width(l.get(), width * PANGO_SCALE);
    pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(l.get(), PANGO_ALIGN_CENTER);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(l.get(), attrs);
    pango_attr_list_unref(attrs);
    return l;
}

Dims UI::empty(Ctx& c, std::string_view text) const {
    // Takes exactly the maximum space and centres the wrapped text in it.
    return constrained(c, Constraints::exact(c.cs.max), [&](Ctx& c) {
        return center(c, [&](Ctx& c) { return drawText(c, emptyLayout(c, text), p.faint); });
    });
}

}  // namespace qm
