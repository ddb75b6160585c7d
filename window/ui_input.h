// Input state that lives in the window state between frames: click states,
// switches, list scroll positions, the single-line editor, and the router that
// hands the window's pointer events to the input areas of the last frame.
//
// API summary
//   Click           hovered / pressed, and clicked(): true once when clicks
//                   arrived since the last call (all of them are taken).
//   Switch          value + click; update() applies the clicks (each flips the
//                   value) and tells whether any arrived.
//   ListState       first row in view and the pixels scrolled into it; pending
//                   wheel/touchpad/indicator distance applied by the next
//                   layout; where the last layout drew its scroll indicator.
//   Editor          single-line text editor: text, caret and selection (byte
//                   offsets), focus, submit events, the input method's text
//                   being composed, the caret's blink; mask shows one bullet
//                   per character and keeps its text off the clipboard.
//   Target, Cursor  what an input area answers to.
//   Input           pointer routing over the last frame's areas (topmost
//                   area wins), keyboard focus, and the pointer's cursor.
//
// All of it is touched only by the task that draws the window.
#pragma once

#include "sync/task.h"

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct Click {
    bool hovered = false;
    bool pressed = false;
    int clicks = 0;  // completed clicks not yet taken
    bool clicked() {
        bool any = clicks > 0;
        clicks = 0;
        return any;
    }
};

struct Switch {
    bool value = false;
    Click click;
    // Applies the clicks since the last call; true when there was one.
    bool update() {
        int n = click.clicks;
        click.clicks = 0;
        if (n % 2) value = !value;
        return n > 0;
    }
};

struct ListState {
    int first = 0;       // index of the first row in view
    int offset = 0;      // pixels of that row scrolled out above the top
    double pending = 0;  // scroll distance in pixels not yet applied
    bool overflow = false;  // the last layout did not show every row
    int rowHeight = 0;      // height of a row in the last layout

    // The scroll indicator of the last layout, in pixels from the list's top
    // (drawn only while the list overflows): its extent, and how many pixels
    // of rows one pixel of its track stands for.
    int barTop = 0, barBottom = 0;
    double rowsPerTrackPixel = 0;
    bool barHovered = false;  // the pointer is on the indicator, or drags it
};

enum class EditorEvent { Change, Submit };

struct Editor {
    bool submitOnEnter = true;
    bool mask = false;
    std::string text;
    size_t caret = 0, anchor = 0;  // byte offsets; the selection lies between
    bool focused = false;
    std::deque<EditorEvent> events;

    // What an input method is composing at the caret, shown there and not
    // yet part of text, and its own cursor (characters into it).
    std::string preedit;
    size_t preeditCursor = 0;

    // The caret blinks from the last time it moved, the text changed or the
    // focus came (set by the field as it draws, which compares with what it
    // saw last).
    Clock::time_point blinkStart{};
    std::string seenText;
    size_t seenCaret = 0;
    bool seenFocused = false;

    // Set by the field when it draws: x of every character boundary of what
    // is shown (bullets when masked), from the left edge of the field's input
    // area, for pointer hits; and how far the text is scrolled left.
    std::vector<int> edges;
    int scrollX = 0;

    void setText(std::string_view s);
    bool hasSelection() const { return caret != anchor; }
    // The selected text; empty when masked.
    std::string copyText() const;
    // Replaces the selection with s (line breaks become spaces).
    void insert(std::string_view s);
    void deleteSelection();
    void selectAll();
    // Handles a key (GDK key value, GDK modifier state) other than the
    // clipboard keys; false when the editor does not use it.
    bool key(unsigned keyval, unsigned state);
    // Moves the caret to the boundary nearest x (see edges); extend keeps the
    // anchor.
    void pointTo(double x, bool extend);
    // Selects the word around x (the whole text when masked).
    void selectWordAt(double x);
    bool nextEvent(EditorEvent& e);

    // Character count of text, and byte offset <-> character index.
    size_t chars() const;
    size_t charAt(size_t byte) const;
    size_t byteAt(size_t ch) const;
};

enum class Cursor { Default, Hand, Text };

struct Target {
    Click* click = nullptr;
    Editor* editor = nullptr;
    ListState* list = nullptr;     // scrolls with the wheel
    ListState* bar = nullptr;      // the track of a list's scroll indicator
    Cursor cursor = Cursor::Default;
};

struct HitArea;

// Routes pointer events to the areas of the last frame. Every method returns
// true when something changed that a new frame should show.
struct Input {
    std::vector<HitArea> areas;
    Click* hovered = nullptr;
    Click* pressed = nullptr;
    Editor* dragging = nullptr;
    Editor* focus = nullptr;
    ListState* barHovered = nullptr;
    ListState* barDragged = nullptr;
    double barDragY = 0;  // window y of the last pointer position of the drag
    bool inside = false;
    double px = 0, py = 0;  // last pointer position
    int dragOrigin = 0;     // window x of the dragged editor's area

    // Replaces the areas after a frame and re-evaluates the hover.
    bool newFrame(std::vector<HitArea> a);
    bool motion(double x, double y);
    bool leave();
    // n: 1 for a single press, 2 for a double press.
    bool press(double x, double y, int n, bool shift);
    bool release(double x, double y);
    // Adds dy pixels to the scroll of the list under the pointer.
    bool scroll(double x, double y, double dy);
    void setFocus(Editor* e);
    Cursor cursor() const;

private:
    const HitArea* top(double x, double y, bool (*want)(const Target&)) const;
    bool updateHover();
};

}  // namespace qm
