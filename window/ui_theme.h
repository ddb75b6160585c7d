// The window's look: colours, palettes and metrics of the two flavours (mac
// and Windows), the flavour choice, and the fonts with the text shaper that
// knows only them.
//
// API summary
//   Color                 8-bit RGBA, not premultiplied; hx(0xRRGGBB), hxA(rgb, a).
//   shade(c, f)           red, green and blue scaled by f (float), truncated; alpha kept.
//   Palette               the colours of one flavour and appearance (fields below).
//   lightWindows/darkWindows/lightMac/darkMac(accent)   the four palettes.
//   Metrics               sizes (dp), text sizes (sp) and flavour flags.
//   lookMac()             false only when QUILLMERE_UI is exactly "windows".
//   platformMetrics()     the metrics of the flavour lookMac() chooses.
//   platformPalette(dark) that flavour's palette around systemAccent().
//   Weight                font weights on the toolkit's scale (Normal 0 ... Bold 300).
//   loadFaces()           the faces the window draws with and their family name.
//   newShaper(faces)      a pango font map and context over exactly those faces.
//   useOwnFonts()         makes a fontconfig configuration holding only the
//                         window's faces the process's current one; runs by
//                         itself before main(), so before GTK or pango start.
//
// Nothing here keeps state between calls except the in-memory files that hold
// the program's own Inter faces. Every function is safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;

namespace qm {

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Color&) const = default;
};

// Opaque colour from 0xRRGGBB.
constexpr Color hx(uint32_t rgb) {
    return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 0xFF};
}
// The same colour with alpha a.
constexpr Color hxA(uint32_t rgb, uint8_t a) {
    return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), a};
}
// Red, green and blue each multiplied by f as single-precision numbers and
// truncated toward zero; alpha unchanged.
Color shade(Color c, float f);

struct Palette {
    bool dark = false;
    Color window, card, cardBorder, text, muted, faint, accent, onAccent, hover,
        pressed, selected, selText, button, buttonBorder, buttonHover, buttonDown,
        field, fieldBorder, divider, good, warn, switchOff, switchKnob;
    bool operator==(const Palette&) const = default;
};

Palette lightWindows(Color accent);
Palette darkWindows(Color accent);
Palette lightMac(Color accent);
Palette darkMac(Color accent);

// Text sizes in sp, lengths in dp.
struct Metrics {
    bool mac = false;
    float body = 0, small = 0, title = 0, head = 0;
    float cardRadius = 0, ctlRadius = 0, rowHeight = 0, buttonH = 0, fieldH = 0;
    float pad = 0, gap = 0, inner = 0;
    bool cardBorder = false, selectBar = false, headCaps = false;
    std::string fontFamily;
    bool operator==(const Metrics&) const = default;
};

Metrics windowsMetrics();
Metrics macMetrics();

bool lookMac();
Metrics platformMetrics();
Palette platformPalette(bool dark);

// Font weights on the toolkit's scale; OpenType weight = 400 + value.
enum class Weight : int { Normal = 0, Medium = 100, SemiBold = 200, Bold = 300 };

// One font face: how the window names it and where its data is.
struct Face {
    std::string family;  // "Inter"
    int weight = 0;      // toolkit scale, see Weight
    bool italic = false;
    std::string file;    // a path fontconfig, FreeType and HarfBuzz can open
    int index = 0;       // face index within a collection file
};

struct Faces {
    std::vector<Face> faces;
    std::string family;
};

// The program's four Inter faces, family "Inter". No system font is used.
Faces loadFaces();

// A pango font map whose fontconfig configuration holds exactly the given
// faces, each answering to its Face::family and weight, and a context on it
// with antialiasing and hinting set explicitly. Owns both references.
struct Shaper {
    PangoFontMap* fontMap = nullptr;
    PangoContext* context = nullptr;
    Shaper() = default;
    Shaper(const Shaper&) = delete;
    Shaper& operator=(const Shaper&) = delete;
    ~Shaper();
};
std::unique_ptr<Shaper> newShaper(const std::vector<Face>& faces);

// See the summary above; calling it again does nothing.
void useOwnFonts();

}  // namespace qm
