// Immediate-mode layout: every frame is built from scratch by plain functions
// that take a context (constraints in) and return their dimensions (size and
// baseline out), recording what they draw and where they take input into an
// operation list that is painted onto a cairo surface once the frame is done.
//
// Units: everything here is in whole device pixels. Ctx::dp(v) turns a length
// in dp into pixels (round(v × scale)), Ctx::sp(v) a text size in sp into a
// pixel size (v × scale).
//
// API summary
//   Size, Point, Rect, Constraints, Dims   geometry; Dims::baseline is the
//                          distance from the bottom edge up to the text
//                          baseline (0 when the widget has no text).
//   Ops                    recorded drawing (cairo callbacks at the current
//                          origin), input areas, and children placed at an
//                          offset, optionally clipped to a size.
//   Ctx                    constraints, the Ops to record into, scale, the
//                          frame time and the frame's Host (cursor, focus,
//                          timed redraw).
//   Widget                 std::function<Dims(Ctx&)>.
//   record(c, cs, w)       lays w out into Ops of its own: {ops, dims}.
//   place(c, rec, at)      adds a recording at an offset into c.ops.
//   inset(c, Insets, w)    insets in dp; the child gets what is left.
//   background(c, bg, w)   w laid out first, bg drawn beneath at w's size.
//   align(c, h, v, w)      w at its natural size placed in the space
//                          (size = max(w, min)); center(c, w) is Mid/Mid.
//   flex(c, axis, cross, {rigid(w), flexed(weight, w), ...})   Rigid children
//                          take their natural size first, flexed ones share the
//                          rest by weight (exactly their share).
//   spacer(c, w, h)        empty space in pixels.
//   constrained(c, cs, w)  w under the given constraints.
//   tight(c, w)            w with a zero minimum size.
//   clip(c, w)             w's drawing and input cut to its size.
//   list(c, state, n, row) vertical list that lays out only the rows in view,
//                          scrolls with the wheel and touchpad (ListState),
//                          and draws a scroll indicator that can be dragged
//                          while it overflows.
#pragma once

#include "sync/task.h"
#include "window/ui_input.h"
#include "window/ui_theme.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

typedef struct _cairo cairo_t;

namespace qm {

struct Point {
    int x = 0, y = 0;
};
struct Size {
    int w = 0, h = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool contains(double x, double y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    Rect intersect(const Rect& o) const;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const Rect&) const = default;
};

struct Constraints {
    Size min, max;
    static Constraints exact(Size s) { return {s, s}; }
    Size constrain(Size s) const;
};

struct Dims {
    Size size;
    int baseline = 0;  // from the bottom edge
};

// One input area of a frame, in window pixels (cut to the clips around it),
// with the window position of its own (0, 0) and what it answers to.
struct HitArea {
    Rect r;
    Point origin;
    Target t;
};

class Ops {
public:
    // Draws with cairo at the current origin (0, 0 is the widget's corner).
    void draw(std::function<void(cairo_t*)> fn);
    // An input area from (0, 0) to size at the current origin.
    void area(Size size, Target t);
    // Adds child's operations with its origin at `at`; with clip, its drawing
    // and input areas are cut to (0, 0)–clip in the child's own coordinates.
    void add(Ops child, Point at, std::optional<Size> clip = std::nullopt);

    void paint(cairo_t* cr) const;
    // Input areas in window pixels; later areas lie above earlier ones.
    void collect(std::vector<HitArea>& out, Point origin, Rect clip) const;
    bool empty() const { return items.empty(); }

private:
    struct Item {
        std::function<void(cairo_t*)> fn;
        std::shared_ptr<Ops> child;
        Point at;
        std::optional<Size> clip;
        std::optional<HitArea> area;
    };
    std::vector<Item> items;
};

// What a frame asks of the window that shows it.
struct Host {
    Input* input = nullptr;  // null when nothing takes input (render mode)
    // The earliest time at which the frame asked to be drawn again.
    std::optional<Clock::time_point> redrawAt;
    void redrawAtTime(Clock::time_point t) {
        if (!redrawAt || t < *redrawAt) redrawAt = t;
    }
};

struct Ctx {
    Constraints cs;
    Ops* ops = nullptr;
    float scale = 1;
    Clock::time_point now;
    Host* host = nullptr;

    int dp(float v) const;
    float sp(float v) const { return v * scale; }
};

using Widget = std::function<Dims(Ctx&)>;

struct Rec {
    Ops ops;
    Dims dims;
};
Rec record(Ctx& c, Constraints cs, const Widget& w);
void place(Ctx& c, Rec& r, Point at, std::optional<Size> clip = std::nullopt);

// Insets in dp.
struct Insets {
    float top = 0, right = 0, bottom = 0, left = 0;
};
Dims inset(Ctx& c, Insets in, const Widget& w);
Dims background(Ctx& c, const Widget& bg, const Widget& content);

enum class Align { Start, Mid, End };
Dims align(Ctx& c, Align h, Align v, const Widget& w);
inline Dims center(Ctx& c, const Widget& w) { return align(c, Align::Mid, Align::Mid, w); }

enum class Axis { Horizontal, Vertical };
// Cross-axis placement of flex children; Baseline lines up their text
// baselines (horizontal flex only).
enum class Cross { Start, Center, End, Baseline };
struct FlexChild {
    float weight = 0;  // 0: rigid
    Widget w;
};
inline FlexChild rigid(Widget w) { return {0, std::move(w)}; }
inline FlexChild flexed(float weight, Widget w) { return {weight, std::move(w)}; }
Dims flex(Ctx& c, Axis axis, Cross cross, const std::vector<FlexChild>& children);

Dims spacer(Ctx& c, int w, int h);
Dims constrained(Ctx& c, Constraints cs, const Widget& w);
Dims tight(Ctx& c, const Widget& w);
Dims clip(Ctx& c, const Widget& w);

// The scroll indicator: a black bar beside the rows, at alpha 150, 200 while
// the pointer is on it or drags it, in a strip (its track) that the list
// keeps free on its right. Dragging the indicator scrolls the list; a press on
// the track elsewhere centres the indicator there.
struct ListLook {
    float barWidth = 6;    // dp
    float barPadding = 2;  // dp on each side of the bar
    float barRadius = 3;   // dp
    float barMinLength = 8;  // dp
};
Dims list(Ctx& c, ListState& st, int n, const std::function<Dims(Ctx&, int)>& row,
          ListLook look = {});

// Cairo helpers: the source colour, and a rounded rectangle path (radius in
// pixels, at most half the shorter side).
void setColor(cairo_t* cr, Color c);
void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double r);

}  // namespace qm
