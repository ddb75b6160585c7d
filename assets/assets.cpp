#include "assets/assets.h"

#define QM_ASSET_SPAN(fn, name)                                              \
    extern "C" const unsigned char qm_asset_##name##_start[];               \
    extern "C" const unsigned char qm_asset_##name##_end[];                 \
    std::span<const unsigned char> qm::assets::fn() {                       \
        return {qm_asset_##name##_start, qm_asset_##name##_end};            \
    }

QM_ASSET_SPAN(interRegular, inter_regular)
QM_ASSET_SPAN(interMedium, inter_medium)
QM_ASSET_SPAN(interSemiBold, inter_semibold)
QM_ASSET_SPAN(interBold, inter_bold)
QM_ASSET_SPAN(trayIcon, tray_icon)
