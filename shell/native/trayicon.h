// The tray icon's picture on a desktop panel.
//
// A StatusNotifier host draws the icon itself, from files in a private icon
// folder; written in the symbolic form, the host paints the picture in its
// own foreground colour, light on a dark panel and dark on a light one.
// Without a host the icon lives in an XEmbed tray, which shows whatever the
// program draws: there the picture is drawn in the tray's own foreground
// colour when the tray names one (_NET_SYSTEM_TRAY_COLORS), and otherwise
// light or dark, whichever stands out from the pixels behind the icon. It is
// looked at again whenever the tray changes its colours or shows the icon
// anew (docked, moved, resized or uncovered).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GdkPixbuf GdkPixbuf;

namespace qm {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Relative luminance of an sRGB colour: 0 for black, 1 for white.
double luminance(Rgb c);
// The contrast ratio of two colours, from 1 (the same) to 21 (black on white).
double contrast(Rgb a, Rgb b);
// The icon colour that stands out from a background: light or dark,
// whichever contrasts more.
Rgb standOut(Rgb background);

// The foreground colour in a _NET_SYSTEM_TRAY_COLORS value: 32-bit items
// holding 16-bit channels, foreground red, green and blue first (then the
// error, warning and success colours). Nothing when it is too short.
std::optional<Rgb> trayForeground(std::span<const unsigned long> items);

// The colour behind an icon on screen: the median, by luminance, of the
// pixels of screen (RGB or RGBA) that the picture, drawn with its top left
// corner at (x, y), leaves clear with a margin of two pixels around every
// pixel it covers. Nothing when no such pixel is left.
std::optional<Rgb> backgroundBehind(const GdkPixbuf* screen, const GdkPixbuf* picture, int x, int y);

// The picture in PNG bytes, decoded (one reference for the caller); null
// when they are not a PNG.
GdkPixbuf* decodePNG(const std::vector<unsigned char>& png);

// The picture scaled to size by size and painted in one colour, its alpha kept.
GdkPixbuf* tinted(const GdkPixbuf* picture, int size, Rgb colour);

// The icon's name in the icon folder.
inline constexpr const char* kTrayIconName = "quillmere-tray-symbolic";

// Writes the icon files for StatusNotifier hosts into dir: the PNG as a
// symbolic PNG ("<name>.symbolic.png", which GTK hosts take first and
// recolour) and the same picture traced pixel by pixel into "<name>.svg"
// drawn in the current colour, for hosts that read only plain image files
// (KDE's restyles that colour). A plain "<name>.png" left by an older
// version is removed, since GTK could take it in place of the symbolic one.
// Returns false when png is not a PNG or a file could not be written.
bool writeHostIcons(const std::string& dir, const std::vector<unsigned char>& png);

// A new tray icon (an application indicator) named id, with kTrayIconName in
// the icon folder dir and title for its title and tool tip. When no
// StatusNotifier host runs it falls back to an XEmbed icon drawn from png as
// described above; its menu pops up on a left or right click there.
AppIndicator* newTrayIcon(const char* id, const char* title, const std::string& dir,
                          const std::vector<unsigned char>& png);

}  // namespace qm
