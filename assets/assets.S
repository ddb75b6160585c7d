/* Binary assets linked into the program. Each file gets a start and an end symbol. */
#define QM_ASSET(name, file)          \
    .section .rodata.qm_##name, "a";  \
    .balign 16;                       \
    .global qm_asset_##name##_start;  \
    .global qm_asset_##name##_end;    \
qm_asset_##name##_start:              \
    .incbin file;                     \
qm_asset_##name##_end:                \
    .byte 0

QM_ASSET(inter_regular, "Inter-Regular.ttf")
QM_ASSET(inter_medium, "Inter-Medium.ttf")
QM_ASSET(inter_semibold, "Inter-SemiBold.ttf")
QM_ASSET(inter_bold, "Inter-Bold.ttf")
QM_ASSET(tray_icon, "tray-icon.png")

.section .note.GNU-stack, "", @progbits
