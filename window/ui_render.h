// Render mode: the status window drawn off-screen into a PNG file.
#pragma once

namespace qm {

// The size of the picture: the window's default 900 × 660 dp at scale 2.
inline constexpr int kRenderWidth = 1800;
inline constexpr int kRenderHeight = 1320;
inline constexpr float kRenderScale = 2;

}  // namespace qm
