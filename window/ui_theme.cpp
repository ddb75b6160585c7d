/*
 * Builds the window's colours and sizes from the two tables below and from environment settings.
 * Each palette row names a Palette field by member pointer and holds one swatch per column.
 * palette() copies one column into a Palette, putting the system accent wherever a swatch is
 * marked as accent. Metrics are filled the same way from the size and flag rows. lookMac and
 * QUILLMERE_UI pick the flavour, and platformPalette adds the dark choice and the accent.
 */
#include "window/ui_theme.h"

#include "window/ui_system.h"

#include <cstdlib>
#include <cstring>

namespace qm {

// Each colour channel is scaled and truncated, and alpha is kept: shade of 200 by 0.5 gives 100.
Color shade(Color c, float f) {
    auto m = [f](uint8_t v) { return uint8_t(float(v) * f); };
    return {m(c.r), m(c.g), m(c.b), c.a};
}

namespace {

// A palette colour: #RRGGBBAA, or the accent colour that the palette is built
// around.
struct Swatch {
    uint32_t rgba = 0;
    // When accent is set, rgba is ignored and the caller's accent colour is used instead.
    bool accent = false;
};
constexpr Swatch c(uint32_t rgba) { return {rgba, false}; }
constexpr Swatch kAccent{0, true};

enum Column { WindowsLight, WindowsDark, MacLight, MacDark };

// The four palettes, one row per colour.
struct PaletteRow {
    // A member pointer, so one loop can fill every field without naming it.
    Color Palette::*field;
    Swatch col[4];  // by Column
};
constexpr PaletteRow kPalettes[] = {
    //                          Windows light   Windows dark    mac light       mac dark
    {&Palette::window,       {c(0xF3F3F3FF), c(0x202020FF), c(0xECECECFF), c(0x1E1E1EFF)}},
    {&Palette::card,         {c(0xFFFFFFFF), c(0x2B2B2BFF), c(0xFFFFFFFF), c(0x2A2A2CFF)}},
    {&Palette::cardBorder,   {c(0x00000012), c(0xFFFFFF14), c(0x00000010), c(0xFFFFFF12)}},
    {&Palette::text,         {c(0x1B1B1BFF), c(0xFFFFFFFF), c(0x1D1D1FFF), c(0xF5F5F7FF)}},
    {&Palette::muted,        {c(0x5D5D5DFF), c(0xC5C5C5FF), c(0x6E6E73FF), c(0xA1A1A6FF)}},
    {&Palette::faint,        {c(0x8A8A8AFF), c(0x8E8E8EFF), c(0x9A9A9FFF), c(0x7A7A80FF)}},
    {&Palette::accent,       {kAccent,       kAccent,       kAccent,       kAccent}},
    {&Palette::onAccent,     {c(0xFFFFFFFF), c(0x000000FF), c(0xFFFFFFFF), c(0xFFFFFFFF)}},
    {&Palette::hover,        {c(0x00000008), c(0xFFFFFF0C), c(0x00000000), c(0xFFFFFF00)}},
    {&Palette::pressed,      {c(0x00000010), c(0xFFFFFF06), c(0x0000000C), c(0xFFFFFF10)}},
    {&Palette::selected,     {c(0x0000000A), c(0xFFFFFF10), kAccent,       kAccent}},
    {&Palette::selText,      {c(0x1B1B1BFF), c(0xFFFFFFFF), c(0xFFFFFFFF), c(0xFFFFFFFF)}},
    {&Palette::button,       {c(0xFBFBFBFF), c(0xFFFFFF0F), c(0xFFFFFFFF), c(0x5A5A5EFF)}},
    {&Palette::buttonBorder, {c(0x00000014), c(0xFFFFFF18), c(0x00000024), c(0x00000040)}},
    {&Palette::buttonHover,  {c(0xF6F6F6FF), c(0xFFFFFF15), c(0xF7F7F7FF), c(0x646468FF)}},
    {&Palette::buttonDown,   {c(0xF0F0F0FF), c(0xFFFFFF08), c(0xE6E6E6FF), c(0x4A4A4EFF)}},
    {&Palette::field,        {c(0xFFFFFFFF), c(0xFFFFFF0F), c(0xFFFFFFFF), c(0x1C1C1EFF)}},
    {&Palette::fieldBorder,  {c(0x0000001A), c(0xFFFFFF1F), c(0x0000002A), c(0xFFFFFF24)}},
    {&Palette::divider,      {c(0x0000000F), c(0xFFFFFF14), c(0x00000012), c(0xFFFFFF16)}},
    {&Palette::good,         {c(0x0F7B0FFF), c(0x6CCB5FFF), c(0x28A745FF), c(0x30D158FF)}},
    {&Palette::warn,         {c(0x9D5D00FF), c(0xFCE100FF), c(0xB25E00FF), c(0xFFD60AFF)}},
    {&Palette::switchOff,    {c(0x0000006E), c(0xFFFFFF8B), c(0x00000030), c(0xFFFFFF30)}},
    {&Palette::switchKnob,   {c(0xFFFFFFFF), c(0x000000FF), c(0xFFFFFFFF), c(0xFFFFFFFF)}},
};

// col indexes each row's swatches, so the order of Column must match the order of the table's
// columns.
Palette palette(Column col, Color accent) {
    Palette p;
    p.dark = col == WindowsDark || col == MacDark;
    for (const PaletteRow& row : kPalettes) {
        Swatch s = row.col[col];
        // For a swatch such as 0x00000012, rgba >> 8 drops the low byte to give the RGB value
        // 0x000000, and uint8_t keeps only that low byte, 0x12, as the alpha.
        p.*row.field = s.accent ? accent : hxA(s.rgba >> 8, uint8_t(s.rgba));
    }
    return p;
}

// The two flavours' sizes: text sizes in sp, lengths in dp.
struct SizeRow {
    float Metrics::*field;
    float windows, mac;
};
constexpr SizeRow kSizes[] = {
    //                      Windows  mac
    {&Metrics::body,        14,      13},
    {&Metrics::small,       12,      11},
    {&Metrics::title,       20,      17},
    {&Metrics::head,        14,      11},
    {&Metrics::cardRadius,  8,       10},
    {&Metrics::ctlRadius,   4,       6},
    {&Metrics::rowHeight,   44,      34},
    {&Metrics::buttonH,     32,      22},
    {&Metrics::fieldH,      32,      22},
    {&Metrics::pad,         20,      20},
    {&Metrics::gap,         14,      16},
    {&Metrics::inner,       14,      10},
};

// The two flavours' flags.
struct FlagRow {
    bool Metrics::*field;
    bool windows, mac;
};
constexpr FlagRow kFlags[] = {
    //                      Windows  mac
    {&Metrics::mac,         false,   true},
    {&Metrics::cardBorder,  true,    true},
    {&Metrics::selectBar,   true,    false},
    {&Metrics::headCaps,    false,   true},
};

// Every size and flag field listed in the tables is set from the chosen column. Fields not in the
// tables keep the defaults of Metrics.
Metrics metrics(bool mac) {
    Metrics m;
    for (const SizeRow& row : kSizes) m.*row.field = mac ? row.mac : row.windows;
    for (const FlagRow& row : kFlags) m.*row.field = mac ? row.mac : row.windows;
    m.fontFamily = mac ? "SF" : "Segoe UI";
    return m;
}

}  // namespace

Palette lightWindows(Color accent) { return palette(WindowsLight, accent); }
Palette darkWindows(Color accent) { return palette(WindowsDark, accent); }
Palette lightMac(Color accent) { return palette(MacLight, accent); }
Palette darkMac(Color accent) { return palette(MacDark, accent); }

Metrics windowsMetrics() { return metrics(false); }
Metrics macMetrics() { return metrics(true); }

// Any value other than exactly "windows", case-sensitive, gives the mac look, and so does leaving
// QUILLMERE_UI unset; "Windows" also gives mac.
bool lookMac() {
    const char* v = std::getenv("QUILLMERE_UI");
    return !(v && std::strcmp(v, "windows") == 0);
}

Metrics platformMetrics() { return lookMac() ? macMetrics() : windowsMetrics(); }

// systemAccent is read on every call, so each new palette picks up the current system accent.
Palette platformPalette(bool dark) {
    Color accent = systemAccent();
    if (lookMac()) return dark ? darkMac(accent) : lightMac(accent);
    return dark ? darkWindows(accent) : lightWindows(accent);
}

}  // namespace qm
