// Files the program carries inside itself, linked in from assets/ at build time.
#pragma once

#include <span>

namespace qm::assets {

// The four Inter 4.000 faces (OFL, see assets/OFL.txt).
std::span<const unsigned char> interRegular();
std::span<const unsigned char> interMedium();
std::span<const unsigned char> interSemiBold();
std::span<const unsigned char> interBold();

// The menu-bar icon: 44x44 RGBA PNG, black with only alpha varying (a folder
// with two arrows cut out), so that the desktop can tint it.
std::span<const unsigned char> trayIcon();

}  // namespace qm::assets
