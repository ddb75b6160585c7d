/*
 * Layout here works in two stages: a widget runs against a Ctx holding its constraints and an Ops,
 * and returns its Dims, with the baseline counted up from the bottom. record runs a widget into a
 * fresh Ops so its size is known before place adds it at an offset, which is how inset,
 * background, align, flex, clip and list measure children first and position them after. paint
 * replays the recorded tree into cairo, translating and clipping each child, and collect flattens
 * the hit areas into window coordinates, in paint order. list lays out only the rows in view and
 * keeps its scroll state in ListState between frames.
 */
#include "window/ui_layout.h"

#include <cairo.h>

#include <algorithm>
#include <numbers>
#include <climits>
#include <cmath>
#include <deque>

namespace qm {

Rect Rect::intersect(const Rect& o) const {
    // The result may be inverted when the rectangles do not overlap; collect checks empty() before
    // keeping an area.
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
}

Size Constraints::constrain(Size s) const {
    // When max is below min, min wins: with min 50 and max 30, any value becomes 50.
    return {std::clamp(s.w, min.w, std::max(min.w, max.w)), std::clamp(s.h, min.h, std::max(min.h, max.h))};
}

// Rounds to the nearest pixel, halves away from zero: 3 dp at scale 1.5 gives 4.5, so 5.
int Ctx::dp(float v) const { return int(std::lround(v * scale)); }

// Each item holds exactly one of a drawing, a child Ops with its offset and optional clip, or a
// hit area.
void Ops::draw(std::function<void(cairo_t*)> fn) { items.push_back({std::move(fn), nullptr, {}, {}, {}}); }

void Ops::area(Size size, Target t) {
    // The area sits at the origin of this Ops; collect adds the offsets of the enclosing children.
    items.push_back({nullptr, nullptr, {}, {}, HitArea{{0, 0, size.w, size.h}, {}, t}});
}

void Ops::add(Ops child, Point at, std::optional<Size> clip) {
    // Empty children are skipped so paint and collect never walk empty nodes.
    if (child.empty()) return;
    items.push_back({nullptr, std::make_shared<Ops>(std::move(child)), at, clip, {}});
}

// Items paint in recording order, so later ones cover earlier ones; save and restore keep the
// colour, path and transform a drawing sets from leaking into the next.
void Ops::paint(cairo_t* cr) const {
    for (const auto& it : items) {
        if (it.fn) {
            cairo_save(cr);
            it.fn(cr);
            cairo_restore(cr);
        } else if (it.child) {
            cairo_save(cr);
            cairo_translate(cr, it.at.x, it.at.y);
            if (it.clip) {
                cairo_rectangle(cr, 0, 0, it.clip->w, it.clip->h);
                cairo_clip(cr);
            }
            it.child->paint(cr);
            cairo_restore(cr);
        }
    }
}

// Areas are appended in paint order, each clipped by every clip around it; areas clipped away
// entirely are dropped.
void Ops::collect(std::vector<HitArea>& out, Point origin, Rect clip) const {
    for (const auto& it : items) {
        if (it.area) {
            const Rect& r = it.area->r;
            Rect abs = Rect{origin.x + r.x0, origin.y + r.y0, origin.x + r.x1, origin.y + r.y1}.intersect(clip);
            if (!abs.empty()) out.push_back({abs, origin, it.area->t});
        } else if (it.child) {
            Point o{origin.x + it.at.x, origin.y + it.at.y};
            Rect cl = clip;
            if (it.clip) cl = cl.intersect({o.x, o.y, o.x + it.clip->w, o.y + it.clip->h});
            it.child->collect(out, o, cl);
        }
    }
}

Rec record(Ctx& c, Constraints cs, const Widget& w) {
    Rec r;
    Ctx sub = c;
    sub.cs = cs;
    sub.ops = &r.ops;
    // Drawing goes into r.ops rather than the caller's Ops, so nothing shows until the result is
    // placed.
    r.dims = w(sub);
    return r;
}

// The recorded ops are moved out, so a Rec can be placed only once.
void place(Ctx& c, Rec& r, Point at, std::optional<Size> clip) { c.ops->add(std::move(r.ops), at, clip); }

Dims inset(Ctx& c, Insets in, const Widget& w) {
    int t = c.dp(in.top), r = c.dp(in.right), b = c.dp(in.bottom), l = c.dp(in.left);
    Constraints cs = c.cs;
    // The maximum shrinks by the insets, never below zero, and the minimum shrinks and is held to
    // the new maximum: a maximum width of 200 with 10 dp on each side leaves 180 at scale 1.
    cs.max = {std::max(0, cs.max.w - l - r), std::max(0, cs.max.h - t - b)};
    cs.min = {std::clamp(cs.min.w - l - r, 0, cs.max.w), std::clamp(cs.min.h - t - b, 0, cs.max.h)};
    Rec rec = record(c, cs, w);
    place(c, rec, {l, t});
    // The insets are added back to the size; the baseline gains only the bottom inset because it
    // is counted from the bottom.
    return {{rec.dims.size.w + l + r, rec.dims.size.h + t + b}, rec.dims.baseline + b};
}

Dims background(Ctx& c, const Widget& bg, const Widget& content) {
    Rec fg = record(c, c.cs, content);
    // Content is laid out first so the background can be given exactly its size; placing the
    // background first paints it underneath and records its areas before the content's.
    Rec back = record(c, Constraints::exact(fg.dims.size), bg);
    place(c, back, {0, 0});
    place(c, fg, {0, 0});
    return fg.dims;
}

// The offset is negative when the child is larger than the space.
static int offsetFor(Align a, int space, int size) {
    switch (a) {
    case Align::Start: return 0;
    case Align::Mid: return (space - size) / 2;
    case Align::End: return space - size;
    }
    return 0;
}

Dims align(Ctx& c, Align h, Align v, const Widget& w) {
    Rec rec = record(c, {{0, 0}, c.cs.max}, w);
    Size child = rec.dims.size;
    Size size = c.cs.constrain(child);
    Point at{offsetFor(h, size.w, child.w), offsetFor(v, size.h, child.h)};
    place(c, rec, at);
    // The baseline grows by the space left below the child: size 40 and child 20 aligned Mid give
    // at.y 10 and 10 pixels below.
    return {size, rec.dims.baseline + (size.h - child.h - at.y)};
}

Dims flex(Ctx& c, Axis axis, Cross cross, const std::vector<FlexChild>& children) {
    bool horiz = axis == Axis::Horizontal;
    auto mainOf = [&](Size s) { return horiz ? s.w : s.h; };
    auto crossOf = [&](Size s) { return horiz ? s.h : s.w; };
    auto make = [&](int mainMin, int mainMax, int crossMin, int crossMax) {
        return horiz ? Constraints{{mainMin, crossMin}, {mainMax, crossMax}}
                     : Constraints{{crossMin, mainMin}, {crossMax, mainMax}};
    };
    int mainMin = mainOf(c.cs.min), mainMax = mainOf(c.cs.max);
    int crossMin = crossOf(c.cs.min), crossMax = crossOf(c.cs.max);

    std::vector<Rec> recs(children.size());
    int remaining = mainMax;
    float totalWeight = 0;
    for (size_t i = 0; i < children.size(); i++) {
        if (children[i].weight > 0) {
            totalWeight += children[i].weight;
            continue;
        }
        // Rigid children take space in order; a later one may get a maximum of zero once earlier
        // ones used it all, and remaining can then go negative.
        recs[i] = record(c, make(0, std::max(0, remaining), crossMin, crossMax), children[i].w);
        remaining -= mainOf(recs[i].dims.size);
    }
    // Flexed children share what is left, each exactly its part; the parts
    // are cut so that together they fill the space to the pixel.
    int share = std::max(0, remaining), given = 0;
    float seen = 0;
    for (size_t i = 0; i < children.size(); i++) {
        if (children[i].weight <= 0) continue;
        seen += children[i].weight;
        // Cumulative rounding keeps the parts summing to share: 10 pixels over weights 1, 1, 1
        // gives ends 3, 7, 10, so parts of 3, 4 and 3.
        int end = int(std::lround(double(share) * seen / totalWeight));
        int part = end - given;
        given = end;
        recs[i] = record(c, make(part, part, crossMin, crossMax), children[i].w);
    }

    int mainSize = 0, crossSize = crossMin, above = 0, below = 0;
    for (const auto& r : recs) {
        mainSize += mainOf(r.dims.size);
        crossSize = std::max(crossSize, crossOf(r.dims.size));
        if (horiz && cross == Cross::Baseline) {
            // above is the height over the baseline and below the baseline itself, since baselines
            // are counted from the bottom.
            above = std::max(above, r.dims.size.h - r.dims.baseline);
            below = std::max(below, r.dims.baseline);
        }
    }
    if (horiz && cross == Cross::Baseline) crossSize = std::max(crossSize, above + below);
    // When the children fall short of the minimum, the extra space is left after the last child.
    mainSize = std::max(mainSize, mainMin);

    int pos = 0, baseline = 0;
    for (size_t i = 0; i < recs.size(); i++) {
        Size s = recs[i].dims.size;
        int off = 0;
        switch (cross) {
        case Cross::Start: break;
        case Cross::Center: off = (crossSize - crossOf(s)) / 2; break;
        case Cross::End: off = crossSize - crossOf(s); break;
        // Baseline alignment applies only along a horizontal axis; a vertical flex treats it as
        // Start.
        case Cross::Baseline: off = horiz ? above - (s.h - recs[i].dims.baseline) : 0; break;
        }
        Point at = horiz ? Point{pos, off} : Point{off, pos};
        // A row's baseline is the first child's, measured from the row's bottom.
        if (horiz && i == 0) baseline = crossSize - (off + s.h - recs[i].dims.baseline);
        // A column's baseline is the last child's plus any space left below it.
        if (!horiz && i + 1 == recs.size()) baseline = recs[i].dims.baseline + (mainSize - pos - s.h);
        place(c, recs[i], at);
        pos += mainOf(s);
    }
    Size size = horiz ? Size{mainSize, crossSize} : Size{crossSize, mainSize};
    return {size, baseline};
}

Dims spacer(Ctx& c, int w, int h) { return {c.cs.constrain({w, h}), 0}; }

// Only the constraints change; the widget draws straight into the caller's Ops at the same origin.
Dims constrained(Ctx& c, Constraints cs, const Widget& w) {
    Ctx sub = c;
    sub.cs = cs;
    return w(sub);
}

Dims tight(Ctx& c, const Widget& w) { return constrained(c, {{0, 0}, c.cs.max}, w); }

Dims clip(Ctx& c, const Widget& w) {
    Rec rec = record(c, c.cs, w);
    Size s = rec.dims.size;
    place(c, rec, {0, 0}, s);
    return rec.dims;
}

Dims list(Ctx& c, ListState& st, int n, const std::function<Dims(Ctx&, int)>& row, ListLook look) {
    int bar = c.dp(look.barWidth + 2 * look.barPadding);
    int width = c.cs.max.w, view = c.cs.max.h;
    int rowW = std::max(0, width - bar);
    // Rows get the width left of the indicator strip and a practically unbounded height.
    Constraints rowCs{{rowW, 0}, {rowW, INT_MAX / 4}};
    auto layRow = [&](int i) { return record(c, rowCs, [&](Ctx& rc) { return row(rc, i); }); };

    // The pending distance is applied once, rounded to whole pixels.
    st.offset += int(std::lround(st.pending));
    st.pending = 0;
    if (n <= 0) {
        st.first = st.offset = 0;
    } else if (st.first >= n) {
        st.first = n - 1;
        st.offset = 0;
    }

    // Skip whole rows by the height rows had in the last frame, so that rows
    // scrolled far out of view are not laid out just to be measured.
    if (st.rowHeight > 0 && n > 0) {
        // With rowHeight 30 and offset 95 at first 0, three rows are skipped, leaving first 3 and
        // offset 5; an offset of -40 steps back ceil(40 / 30) = 2 rows to an offset of 20.
        if (st.offset >= st.rowHeight) {
            int skip = std::min(st.offset / st.rowHeight, n - 1 - st.first);
            st.first += skip;
            st.offset -= skip * st.rowHeight;
        } else if (st.offset < 0) {
            int skip = std::min(st.first, (-st.offset + st.rowHeight - 1) / st.rowHeight);
            st.first -= skip;
            st.offset += skip * st.rowHeight;
        }
    }

    std::deque<Rec> rows;
    int total = 0;  // height of the rows in `rows`, which start at st.first
    // A negative offset left by the skip, or by rows taller than the estimate, is settled by
    // laying out rows above the first.
    while (st.offset < 0 && st.first > 0) {
        rows.push_front(layRow(--st.first));
        st.offset += rows.front().dims.size.h;
        total += rows.front().dims.size.h;
    }
    st.offset = std::max(st.offset, 0);
    int next = st.first + int(rows.size());
    // Rows are added until they cover the view below the offset.
    while (next < n && total - st.offset < view) {
        rows.push_back(layRow(next++));
        total += rows.back().dims.size.h;
        // Rows scrolled out above the view are not shown.
        while (rows.size() > 1 && rows.front().dims.size.h <= st.offset) {
            st.offset -= rows.front().dims.size.h;
            total -= rows.front().dims.size.h;
            rows.pop_front();
            st.first++;
        }
    }
    // Scrolled past the end: pull the rows back down to fill the view.
    if (next == n && total - st.offset < view) {
        st.offset -= view - (total - st.offset);
        while (st.offset < 0 && st.first > 0) {
            rows.push_front(layRow(--st.first));
            st.offset += rows.front().dims.size.h;
            total += rows.front().dims.size.h;
        }
        st.offset = std::max(st.offset, 0);
    }
    // The first row's height is the estimate the next frame uses to skip rows.
    if (!rows.empty()) st.rowHeight = rows.front().dims.size.h;
    st.overflow = st.first > 0 || st.offset > 0 || next < n || total - st.offset > view;

    // The list is only as tall as its rows when they do not fill the view.
    Size size = c.cs.constrain({width, std::min(view, total - st.offset)});
    Ops content;
    int y = -st.offset;
    for (auto& r : rows) {
        content.add(std::move(r.ops), {0, y});
        y += r.dims.size.h;
    }
    // The list's area is recorded before the rows, so the rows' own areas are collected after it.
    c.ops->area(size, Target{.list = &st});
    c.ops->add(std::move(content), {0, 0}, size);

    if (st.overflow && !rows.empty()) {
        // Where the view lies in the whole list, estimated from the rows laid out.
        double avg = double(total) / double(rows.size());
        double length = avg * n;
        // The view's place is estimated from the average row: 3 rows in 90 pixels over 100 rows
        // give a length of 3000, so first 10 with offset 15 starts at 315 / 3000 = 0.105.
        double start = (st.first * avg + st.offset) / length;
        double end = std::min(1.0, start + size.h / length);
        int minLen = c.dp(look.barMinLength);
        int y0 = int(std::lround(start * size.h));
        // The indicator is at least barMinLength long and is moved up so it stays inside the list.
        int h = std::max(minLen, int(std::lround((end - start) * size.h)));
        y0 = std::clamp(y0, 0, std::max(0, size.h - h));
        int x0 = width - bar + c.dp(look.barPadding);
        int w = c.dp(look.barWidth);
        float r = float(c.dp(look.barRadius));
        Color col = hxA(0x000000, st.barHovered ? 200 : 150);
        c.ops->draw([=](cairo_t* cr) {
            roundedRectPath(cr, x0, y0, w, h, r);
            setColor(cr, col);
            cairo_fill(cr);
        });
        st.barTop = y0;
        st.barBottom = y0 + h;
        // With a length of 3000 and a height of 60, one track pixel stands for 50 pixels of rows.
        st.rowsPerTrackPixel = size.h > 0 ? length / size.h : 0;
        // The indicator's track takes the pointer: drags and clicks.
        Ops track;
        // The track covers the strip to the right of the rows, the full height of the list.
        track.area({bar, size.h}, Target{.bar = &st});
        c.ops->add(std::move(track), {width - bar, 0});
    } else {
        // barTop equal to barBottom marks that no indicator was drawn.
        st.barTop = st.barBottom = 0;
    }
    return {size, 0};
}

void setColor(cairo_t* cr, Color c) {
    // Colour channels run from 0 to 255 and are scaled to cairo's 0 to 1.
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double r) {
    // The radius is held to half the shorter side; a new sub-path keeps the first arc from joining
    // a point left by an earlier path.
    r = std::max(0.0, std::min(r, std::min(w, h) / 2));
    cairo_new_sub_path(cr);
    if (r == 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    // The corners run clockwise from the top right, and each arc joins the previous one with a
    // straight edge.
    cairo_arc(cr, x + w - r, y + r, r, -std::numbers::pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, std::numbers::pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, x + r, y + r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
}

}  // namespace qm
