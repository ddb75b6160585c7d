// renderWindow builds a window state as for the screen and draws two frames
// of it, with one frame time and no input, into a cairo image surface; only
// then is the file created and the picture of the second frame written.
#include "window/ui_render.h"

#include "sync/task.h"
#include "window/ui.h"
#include "window/window.h"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

namespace {

Error cairoError(cairo_status_t st) { return Error{cairo_status_to_string(st)}; }

cairo_status_t writeAll(void* closure, const unsigned char* data, unsigned int length) {
    int fd = *static_cast<int*>(closure);
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
        data += n;
        length -= unsigned(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

Status renderWindow(const std::string& path, const WindowApp& app) {
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kRenderWidth, kRenderHeight),
        cairo_surface_destroy);
    if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS)
        return fail(cairoError(st));

    std::shared_ptr<UI> ui = newUI(app);
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < 2; i++) {
        Host host;  // no input
        Ops ops = buildFrame(*ui, {kRenderWidth, kRenderHeight}, kRenderScale, now, host);
        cairo_t* cr = cairo_create(surface.get());
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        ops.paint(cr);
        cairo_status_t st = cairo_status(cr);
        cairo_destroy(cr);
        if (st != CAIRO_STATUS_SUCCESS) return fail(cairoError(st));
    }
    cairo_surface_flush(surface.get());
    if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS)
        return fail(cairoError(st));

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sysError("open", path, errno));
    cairo_status_t st = cairo_surface_write_to_png_stream(surface.get(), writeAll, &fd);
    ::close(fd);
    if (st != CAIRO_STATUS_SUCCESS) return fail(cairoError(st));
    return {};
}

}  // namespace qm
