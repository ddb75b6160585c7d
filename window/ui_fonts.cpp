// Fonts: which faces the window draws with, and a private fontconfig
// configuration that holds only those faces. No system font is ever scanned or
// used: the program's configuration is made the process's current one before
// GTK or pango start, because pango starts fontconfig's own initialisation
// (the system's fonts.conf and caches) the first time it finds none.
#include "window/ui_theme.h"

#include "assets/assets.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <span>

namespace qm {

namespace {

// Rendering options, set explicitly because no system rule applies.
constexpr const char* kRenderingRules = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <match target="pattern">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="hinting" mode="assign"><bool>true</bool></edit>
    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>
    <edit name="rgba" mode="assign"><const>none</const></edit>
  </match>
</fontconfig>
)";

// The program's Inter faces, each written once into an in-memory file that
// fontconfig, FreeType and HarfBuzz open by its /proc path. The files live as
// long as the process.
const std::vector<Face>& interFaces() {
    static const std::vector<Face> faces = [] {
        struct Held {
            const char* name;
            std::span<const unsigned char> data;
            Weight weight;
        };
        const Held held[] = {
            {"Inter-Regular.ttf", assets::interRegular(), Weight::Normal},
            {"Inter-Medium.ttf", assets::interMedium(), Weight::Medium},
            {"Inter-SemiBold.ttf", assets::interSemiBold(), Weight::SemiBold},
            {"Inter-Bold.ttf", assets::interBold(), Weight::Bold},
        };
        std::vector<Face> out;
        for (const auto& h : held) {
            int fd = memfd_create(h.name, MFD_CLOEXEC);
            if (fd < 0) continue;
            size_t done = 0;
            while (done < h.data.size()) {
                ssize_t n = write(fd, h.data.data() + done, h.data.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            if (done != h.data.size()) {
                close(fd);
                continue;
            }
            out.push_back({"Inter", int(h.weight), false, "/proc/self/fd/" + std::to_string(fd), 0});
        }
        return out;
    }();
    return faces;
}

const char* styleName(int weight, bool italic) {
    if (italic) return weight >= 300 ? "Bold Italic" : "Italic";
    if (weight >= 300) return "Bold";
    if (weight >= 200) return "SemiBold";
    if (weight >= 100) return "Medium";
    return "Regular";
}

// A fontconfig configuration whose only fonts are the given faces, each
// described by its Face fields rather than by the names inside the file.
FcConfig* configFor(const std::vector<Face>& faces) {
    FcConfig* cfg = FcConfigCreate();
    FcConfigParseAndLoadFromMemory(cfg, reinterpret_cast<const FcChar8*>(kRenderingRules), FcFalse);
    FcConfigBuildFonts(cfg);  // no font directories: an empty system set
    FcFontSet* set = FcConfigGetFonts(cfg, FcSetSystem);
    for (const auto& f : faces) {
        int count = 0;
        FcPattern* pat = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(f.file.c_str()), f.index,
                                         nullptr, &count);
        if (!pat) continue;
        for (const char* key : {FC_FAMILY, FC_FAMILYLANG, FC_STYLE, FC_STYLELANG, FC_FULLNAME,
                                FC_FULLNAMELANG, FC_WEIGHT, FC_SLANT, FC_VARIABLE})
            FcPatternDel(pat, key);
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(f.family.c_str()));
        FcPatternAddString(pat, FC_STYLE,
                           reinterpret_cast<const FcChar8*>(styleName(f.weight, f.italic)));
        FcPatternAddDouble(pat, FC_WEIGHT, FcWeightFromOpenTypeDouble(400.0 + f.weight));
        FcPatternAddInteger(pat, FC_SLANT, f.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        if (!set || !FcFontSetAdd(set, pat)) FcPatternDestroy(pat);
    }
    return cfg;
}

}  // namespace

Faces loadFaces() { return {interFaces(), "Inter"}; }

Shaper::~Shaper() {
    if (context) g_object_unref(context);
    if (fontMap) g_object_unref(fontMap);
}

std::unique_ptr<Shaper> newShaper(const std::vector<Face>& faces) {
    useOwnFonts();
    auto s = std::make_unique<Shaper>();
    FcConfig* cfg = configFor(faces);
    s->fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(s->fontMap), cfg);
    FcConfigDestroy(cfg);
    s->context = pango_font_map_create_context(s->fontMap);
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(s->context, opts);
    cairo_font_options_destroy(opts);
    return s;
}

void useOwnFonts() {
    static std::once_flag once;
    std::call_once(once, [] {
        FcConfig* cfg = configFor(loadFaces().faces);
        FcConfigSetCurrent(cfg);
        FcConfigDestroy(cfg);
    });
}

// Before main(): so that nothing, GTK's own widgets included, ever starts the
// system's fontconfig configuration.
[[gnu::constructor]] static void ownFontsAtStart() { useOwnFonts(); }

}  // namespace qm

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps the values of a pattern behind offsets rather than
// pointers, so LeakSanitizer takes the fonts of the process-wide configuration
// for leaks; they live, on purpose, as long as the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
