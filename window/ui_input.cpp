/*
 * Turns pointer and key input into the state that the next frame reads. Editor keeps UTF-8 text
 * with caret and anchor as byte offsets on character boundaries, and the selection is the span
 * between them. Edits and Enter presses queue EditorEvents, which the frame drains with nextEvent.
 * Input holds the last frame's hit areas and sends motion, presses, releases and wheel scrolls to
 * the Click, Editor or ListState under the pointer. Every lookup goes through those areas, so
 * newFrame has to be given each frame's areas.
 */
#include "window/ui_input.h"

#include "window/ui_layout.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>

namespace qm {

// ---- Editor ---------------------------------------------------------------

namespace {

// Decodes the character that starts at byte b, so b must lie on a character boundary inside s.
gunichar charAtByte(const std::string& s, size_t b) { return g_utf8_get_char(s.data() + b); }

// Letters, digits and underscore make up words for ctrl-moves and for double-click selection.
bool wordChar(gunichar c) { return g_unichar_isalnum(c) || c == '_'; }

}  // namespace

// Counts characters, not bytes: "né" is 3 bytes but 2 characters.
size_t Editor::chars() const { return size_t(g_utf8_strlen(text.data(), gssize(text.size()))); }

size_t Editor::charAt(size_t byte) const {
    // A byte offset past the end is clamped to the end first.
    return size_t(g_utf8_pointer_to_offset(text.data(), text.data() + std::min(byte, text.size())));
}

size_t Editor::byteAt(size_t ch) const {
    // Clamped, so an edge index beyond the text lands at its end.
    ch = std::min(ch, chars());
    return size_t(g_utf8_offset_to_pointer(text.data(), glong(ch)) - text.data());
}

void Editor::setText(std::string_view s) {
    // Invalid UTF-8 is replaced, so every later g_utf8 walk over text stays on character
    // boundaries.
    char* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
    text = valid;
    g_free(valid);
    // Caret and anchor both go to the end, which leaves no selection.
    caret = anchor = text.size();
    scrollX = 0;
}

std::string Editor::copyText() const {
    // A masked editor never gives out its text, and an empty selection yields an empty string.
    if (mask || caret == anchor) return "";
    size_t a = std::min(caret, anchor), b = std::max(caret, anchor);
    return text.substr(a, b - a);
}

void Editor::deleteSelection() {
    // With no selection nothing is erased and no Change event is queued.
    if (caret == anchor) return;
    size_t a = std::min(caret, anchor), b = std::max(caret, anchor);
    text.erase(a, b - a);
    caret = anchor = a;
    events.push_back(EditorEvent::Change);
}

void Editor::insert(std::string_view s) {
    char* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
    std::string add = valid;
    g_free(valid);
    for (auto& ch : add)
        if (ch == '\n' || ch == '\r') ch = ' ';
    // An empty insert matters only when it replaces a selection, which it then deletes.
    if (add.empty() && caret == anchor) return;
    size_t a = std::min(caret, anchor), b = std::max(caret, anchor);
    // Replaces the selection with add. For example, "abcd" with anchor 1 and caret 3, inserting
    // "X", gives "aXd" with caret and anchor at 2.
    text.replace(a, b - a, add);
    caret = anchor = a + add.size();
    events.push_back(EditorEvent::Change);
}

void Editor::selectAll() {
    anchor = 0;
    caret = text.size();
}

// The boundary one word before or after `from`. In a masked editor the word
// structure of the secret is not revealed: word moves go to the ends.
static size_t wordMove(const Editor& e, size_t from, bool forward) {
    const std::string& s = e.text;
    if (e.mask) return forward ? s.size() : 0;
    size_t i = from;
    // Forward skips non-word characters and then a word, ending after it; backward mirrors this,
    // ending at a word's start. In "foo bar" from byte 3, forward skips the space to 4 and then
    // "bar" to 7.
    if (forward) {
        while (i < s.size() && !wordChar(charAtByte(s, i))) i = size_t(g_utf8_next_char(s.data() + i) - s.data());
        while (i < s.size() && wordChar(charAtByte(s, i))) i = size_t(g_utf8_next_char(s.data() + i) - s.data());
    } else {
        // Steps back one whole character, so a multi-byte character is never split.
        auto prev = [&](size_t j) { return size_t(g_utf8_prev_char(s.data() + j) - s.data()); };
        while (i > 0 && !wordChar(charAtByte(s, prev(i)))) i = prev(i);
        while (i > 0 && wordChar(charAtByte(s, prev(i)))) i = prev(i);
    }
    return i;
}

static size_t charMove(const std::string& s, size_t from, bool forward) {
    // At either end of the text the position stays where it is.
    if (forward) return from < s.size() ? size_t(g_utf8_next_char(s.data() + from) - s.data()) : from;
    return from > 0 ? size_t(g_utf8_prev_char(s.data() + from) - s.data()) : 0;
}

bool Editor::key(unsigned keyval, unsigned state) {
    bool shift = state & GDK_SHIFT_MASK, ctrl = state & GDK_CONTROL_MASK;
    // Without shift the anchor follows the caret and collapses the selection; with shift it stays,
    // so the selection grows or shrinks.
    auto moveTo = [&](size_t to) {
        caret = to;
        if (!shift) anchor = to;
    };
    switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        // When submitOnEnter is off, Enter is returned unhandled.
        if (!submitOnEnter) return false;
        events.push_back(EditorEvent::Submit);
        return true;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
        // A plain Left with a selection collapses it to its left end instead of moving, while ctrl
        // goes back to the previous word start.
        if (hasSelection() && !shift && !ctrl) moveTo(std::min(caret, anchor));
        else moveTo(ctrl ? wordMove(*this, caret, false) : charMove(text, caret, false));
        return true;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
        if (hasSelection() && !shift && !ctrl) moveTo(std::max(caret, anchor));
        else moveTo(ctrl ? wordMove(*this, caret, true) : charMove(text, caret, true));
        return true;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
    // Up and Down act like Home and End because there is only one line.
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
        moveTo(0);
        return true;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
        moveTo(text.size());
        return true;
    case GDK_KEY_BackSpace:
        // With no selection, the character or word before the caret is selected first, so the
        // single deleteSelection removes it; at the start anchor equals caret and nothing goes.
        if (!hasSelection()) anchor = ctrl ? wordMove(*this, caret, false) : charMove(text, caret, false);
        deleteSelection();
        return true;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
        // The same as Backspace, but for the character or word after the caret.
        if (!hasSelection()) anchor = ctrl ? wordMove(*this, caret, true) : charMove(text, caret, true);
        deleteSelection();
        return true;
    case GDK_KEY_a:
    case GDK_KEY_A:
        // Only ctrl-A selects all; a plain a is returned unhandled.
        if (!ctrl) return false;
        selectAll();
        return true;
    default:
        return false;
    }
}

static size_t nearestEdge(const std::vector<int>& edges, double x) {
    // Index of the edge closest to x; on a tie the earlier edge wins, and with no edges the result
    // is 0. With edges {0, 8, 16} and x 11 it gives 1.
    size_t best = 0;
    double dist = INFINITY;
    for (size_t i = 0; i < edges.size(); i++) {
        double d = std::fabs(edges[i] - x);
        if (d < dist) dist = d, best = i;
    }
    return best;
}

void Editor::pointTo(double x, bool extend) {
    // edges is indexed by character, so the index goes through byteAt to become a byte offset.
    caret = byteAt(nearestEdge(edges, x));
    if (!extend) anchor = caret;
}

void Editor::selectWordAt(double x) {
    size_t at = byteAt(nearestEdge(edges, x));
    if (mask) {
        selectAll();
        return;
    }
    // Stepping one character forward before going back finds a word's start even from its first
    // character. In "foo bar" at byte 5 this goes to 6, back to 4 and forward to 7, which selects
    // "bar".
    anchor = wordMove(*this, charMove(text, at, true), false);
    caret = wordMove(*this, anchor, true);
    if (anchor >= at || caret <= at) {
        // Not inside a word: select just the boundary's neighbourhood.
        anchor = caret = at;
    }
}

bool Editor::nextEvent(EditorEvent& e) {
    if (events.empty()) return false;
    // Events come out in the order they were queued.
    e = events.front();
    events.pop_front();
    return true;
}

// ---- Input ----------------------------------------------------------------

const HitArea* Input::top(double x, double y, bool (*want)(const Target&)) const {
    // Walks from the area added last, so where areas overlap the last matching one wins.
    for (auto it = areas.rbegin(); it != areas.rend(); ++it)
        if (it->r.contains(x, y) && want(it->t)) return &*it;
    return nullptr;
}

// Only clickables, editors and scroll tracks take pointer presses and hover; scroll uses a filter
// of its own.
static bool pointerTarget(const Target& t) { return t.click || t.editor || t.bar; }

// Whether window y lies on the scroll indicator of the track area a.
static bool onIndicator(const HitArea& a, double y) {
    // barTop and barBottom are measured from the track area's origin.
    double local = y - a.origin.y;
    return local >= a.t.bar->barTop && local < a.t.bar->barBottom;
}

bool Input::updateHover() {
    Click* now = nullptr;
    // A dragged bar stays hovered even when the pointer leaves its track.
    ListState* bar = barDragged;
    if (inside) {
        if (const HitArea* a = top(px, py, pointerTarget)) {
            now = a->t.click;
            if (!bar && a->t.bar && onIndicator(*a, py)) bar = a->t.bar;
        }
    }
    bool changed = false;
    if (bar != barHovered) {
        if (barHovered) barHovered->barHovered = false;
        barHovered = bar;
        if (barHovered) barHovered->barHovered = true;
        changed = true;
    }
    // Returns true when either the bar hover or the hovered Click changed.
    if (now == hovered) return changed;
    if (hovered) hovered->hovered = false;
    hovered = now;
    if (hovered) hovered->hovered = true;
    return true;
}

bool Input::newFrame(std::vector<HitArea> a) {
    areas = std::move(a);
    // Hover is worked out again because the new layout may have moved under a pointer that did not
    // move.
    return updateHover();
}

bool Input::motion(double x, double y) {
    px = x, py = y, inside = true;
    bool changed = updateHover();
    if (barDragged) {
        // Track pixels become rows: with rowsPerTrackPixel 0.5, dragging 20 px down adds 10 to
        // pending.
        barDragged->pending += (y - barDragY) * barDragged->rowsPerTrackPixel;
        changed = changed || y != barDragY;
        barDragY = y;
    }
    if (dragging) {
        size_t before = dragging->caret;
        // The editor's x is the window x less the text origin saved at the press.
        dragging->pointTo(x - dragOrigin, true);
        changed = changed || dragging->caret != before;
    }
    return changed;
}

bool Input::leave() {
    inside = false;
    return updateHover();
}

void Input::setFocus(Editor* e) {
    if (focus == e) return;
    if (focus) {
        focus->focused = false;
        // Unfinished input-method text is dropped from an editor that loses focus.
        focus->preedit.clear();
    }
    focus = e;
    if (focus) focus->focused = true;
}

bool Input::press(double x, double y, int n, bool shift) {
    // Runs motion first so that hover and px, py match the press point.
    motion(x, y);
    const HitArea* a = top(x, y, pointerTarget);
    Editor* ed = a ? a->t.editor : nullptr;
    // A press anywhere else, empty space included, takes focus away from the editor.
    setFocus(ed);
    if (ed) {
        dragOrigin = a->origin.x;
        // A double press selects a word and starts no drag; a single press places the caret, and
        // shift extends the selection.
        if (n >= 2) ed->selectWordAt(x - dragOrigin);
        else ed->pointTo(x - dragOrigin, shift);
        dragging = n >= 2 ? nullptr : ed;
        return true;
    }
    if (a && a->t.bar) {
        // A press on the track away from the indicator centres the indicator
        // there; either way the indicator then follows the pointer.
        ListState* l = a->t.bar;
        // For example, with the indicator from 20 to 60 and a press at track y 100, pending grows
        // by 60 times rowsPerTrackPixel.
        if (!onIndicator(*a, y)) l->pending += (y - a->origin.y - (l->barTop + l->barBottom) / 2.0) * l->rowsPerTrackPixel;
        barDragged = l;
        barDragY = y;
        updateHover();
        return true;
    }
    if (a && a->t.click) {
        pressed = a->t.click;
        // The Click is only marked pressed here; it is counted on release.
        pressed->pressed = true;
    }
    // Reports a change even on empty space, where setFocus may just have removed focus.
    return true;
}

bool Input::release(double x, double y) {
    motion(x, y);
    // Ends any text drag.
    dragging = nullptr;
    if (barDragged) {
        barDragged = nullptr;
        updateHover();
        return true;
    }
    if (!pressed) return false;
    const HitArea* a = top(x, y, pointerTarget);
    // A click counts only when released over the Click it was pressed on; dragging off cancels it,
    // but pressed is cleared either way.
    if (a && a->t.click == pressed) pressed->clicks++;
    pressed->pressed = false;
    pressed = nullptr;
    return true;
}

bool Input::scroll(double x, double y, double dy) {
    // The wheel goes to the topmost list area, whatever pointer targets lie above it.
    const HitArea* a = top(x, y, [](const Target& t) { return t.list != nullptr; });
    if (!a) return false;
    a->t.list->pending += dy;
    return true;
}

Cursor Input::cursor() const {
    // Outside the window the cursor is always the default one.
    if (!inside) return Cursor::Default;
    const HitArea* a = top(px, py, pointerTarget);
    return a ? a->t.cursor : Cursor::Default;
}

}  // namespace qm
