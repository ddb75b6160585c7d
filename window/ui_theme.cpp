#include "window/ui_theme.h"

#include "window/ui_system.h"

#include <cstdlib>
#include <cstring>

namespace qm {

Color shade(Color c, float f) {
    auto m = [f](uint8_t v) { return uint8_t(float(v) * f); };
    return {m(c.r), m(c.g), m(c.b), c.a};
}

Palette lightWindows(Color accent) {
    Palette p;
    p.dark = false;
    p.window = hx(0xF3F3F3);
    p.card = hx(0xFFFFFF);
    p.cardBorder = hxA(0x000000, 0x12);
    p.text = hx(0x1B1B1B);
    p.muted = hx(0x5D5D5D);
    p.faint = hx(0x8A8A8A);
    p.accent = accent;
    p.onAccent = hx(0xFFFFFF);
    p.hover = hxA(0x000000, 0x08);
    p.pressed = hxA(0x000000, 0x10);
    p.selected = hxA(0x000000, 0x0A);
    p.selText = hx(0x1B1B1B);
    p.button = hx(0xFBFBFB);
    p.buttonBorder = hxA(0x000000, 0x14);
    p.buttonHover = hx(0xF6F6F6);
    p.buttonDown = hx(0xF0F0F0);
    p.field = hx(0xFFFFFF);
    p.fieldBorder = hxA(0x000000, 0x1A);
    p.divider = hxA(0x000000, 0x0F);
    p.good = hx(0x0F7B0F);
    p.warn = hx(0x9D5D00);
    p.switchOff = hxA(0x000000, 0x6E);
    p.switchKnob = hx(0xFFFFFF);
    return p;
}

Palette darkWindows(Color accent) {
    Palette p;
    p.dark = true;
    p.window = hx(0x202020);
    p.card = hx(0x2B2B2B);
    p.cardBorder = hxA(0xFFFFFF, 0x14);
    p.text = hx(0xFFFFFF);
    p.muted = hx(0xC5C5C5);
    p.faint = hx(0x8E8E8E);
    p.accent = accent;
    p.onAccent = hx(0x000000);
    p.hover = hxA(0xFFFFFF, 0x0C);
    p.pressed = hxA(0xFFFFFF, 0x06);
    p.selected = hxA(0xFFFFFF, 0x10);
    p.selText = hx(0xFFFFFF);
    p.button = hxA(0xFFFFFF, 0x0F);
    p.buttonBorder = hxA(0xFFFFFF, 0x18);
    p.buttonHover = hxA(0xFFFFFF, 0x15);
    p.buttonDown = hxA(0xFFFFFF, 0x08);
    p.field = hxA(0xFFFFFF, 0x0F);
    p.fieldBorder = hxA(0xFFFFFF, 0x1F);
    p.divider = hxA(0xFFFFFF, 0x14);
    p.good = hx(0x6CCB5F);
    p.warn = hx(0xFCE100);
    p.switchOff = hxA(0xFFFFFF, 0x8B);
    p.switchKnob = hx(0x000000);
    return p;
}

Palette lightMac(Color accent) {
    Palette p;
    p.dark = false;
    p.window = hx(0xECECEC);
    p.card = hx(0xFFFFFF);
    p.cardBorder = hxA(0x000000, 0x10);
    p.text = hx(0x1D1D1F);
    p.muted = hx(0x6E6E73);
    p.faint = hx(0x9A9A9F);
    p.accent = accent;
    p.onAccent = hx(0xFFFFFF);
    p.hover = hxA(0x000000, 0x00);
    p.pressed = hxA(0x000000, 0x0C);
    p.selected = accent;
    p.selText = hx(0xFFFFFF);
    p.button = hx(0xFFFFFF);
    p.buttonBorder = hxA(0x000000, 0x24);
    p.buttonHover = hx(0xF7F7F7);
    p.buttonDown = hx(0xE6E6E6);
    p.field = hx(0xFFFFFF);
    p.fieldBorder = hxA(0x000000, 0x2A);
    p.divider = hxA(0x000000, 0x12);
    p.good = hx(0x28A745);
    p.warn = hx(0xB25E00);
    p.switchOff = hxA(0x000000, 0x30);
    p.switchKnob = hx(0xFFFFFF);
    return p;
}

Palette darkMac(Color accent) {
    Palette p;
    p.dark = true;
    p.window = hx(0x1E1E1E);
    p.card = hx(0x2A2A2C);
    p.cardBorder = hxA(0xFFFFFF, 0x12);
    p.text = hx(0xF5F5F7);
    p.muted = hx(0xA1A1A6);
    p.faint = hx(0x7A7A80);
    p.accent = accent;
    p.onAccent = hx(0xFFFFFF);
    p.hover = hxA(0xFFFFFF, 0x00);
    p.pressed = hxA(0xFFFFFF, 0x10);
    p.selected = accent;
    p.selText = hx(0xFFFFFF);
    p.button = hx(0x5A5A5E);
    p.buttonBorder = hxA(0x000000, 0x40);
    p.buttonHover = hx(0x646468);
    p.buttonDown = hx(0x4A4A4E);
    p.field = hx(0x1C1C1E);
    p.fieldBorder = hxA(0xFFFFFF, 0x24);
    p.divider = hxA(0xFFFFFF, 0x16);
    p.good = hx(0x30D158);
    p.warn = hx(0xFFD60A);
    p.switchOff = hxA(0xFFFFFF, 0x30);
    p.switchKnob = hx(0xFFFFFF);
    return p;
}

Metrics windowsMetrics() {
    Metrics m;
    m.mac = false;
    m.body = 14, m.small = 12, m.title = 20, m.head = 14;
    m.cardRadius = 8, m.ctlRadius = 4, m.rowHeight = 44, m.buttonH = 32, m.fieldH = 32;
    m.pad = 20, m.gap = 14, m.inner = 14;
    m.cardBorder = true, m.selectBar = true, m.headCaps = false;
    m.fontFamily = "Segoe UI";
    return m;
}

Metrics macMetrics() {
    Metrics m;
    m.mac = true;
    m.body = 13, m.small = 11, m.title = 17, m.head = 11;
    m.cardRadius = 10, m.ctlRadius = 6, m.rowHeight = 34, m.buttonH = 22, m.fieldH = 22;
    m.pad = 20, m.gap = 16, m.inner = 10;
    m.cardBorder = true, m.selectBar = false, m.headCaps = true;
    m.fontFamily = "SF";
    return m;
}

bool lookMac() {
    const char* v = std::getenv("QUILLMERE_UI");
    return !(v && std::strcmp(v, "windows") == 0);
}

Metrics platformMetrics() { return lookMac() ? macMetrics() : windowsMetrics(); }

Palette platformPalette(bool dark) {
    Color accent = systemAccent();
    if (lookMac()) return dark ? darkMac(accent) : lightMac(accent);
    return dark ? darkWindows(accent) : lightWindows(accent);
}

}  // namespace qm
