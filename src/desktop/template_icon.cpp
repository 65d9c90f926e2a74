#include "desktop/template_icon.h"

#include <cairo.h>

#include <cstring>
#include <memory>

namespace larkway::desktop::icon {
namespace {

constexpr double PI = 3.14159265358979323846;

// The shape on a 64-unit grid: the body's box, the shackle's legs (x) and its arch's radius.
constexpr double BODY_X0 = 14, BODY_Y0 = 32, BODY_X1 = 50, BODY_Y1 = 60, BODY_R = 5;
constexpr double LEG_LEFT = 21, LEG_RIGHT = 43, ARCH_R = (LEG_RIGHT - LEG_LEFT) / 2, LINE = 6;
// How high the legs reach above the body when closed, and how far an open shackle is lifted.
constexpr double LEG_TOP = 24, LIFT = 9;
constexpr double DOT_Y = 46, DOT_R = 3.5;
constexpr double DOTS_X[] = {23, 32, 41};

void rounded_box(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - r, y0 + r, r, -PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, PI / 2, PI);
    cairo_arc(cr, x0 + r, y0 + r, r, PI, 3 * PI / 2);
    cairo_close_path(cr);
}

// The shackle: two legs joined by a half circle; an open one is lifted, its right leg clear
// of the body.
void shackle(cairo_t* cr, bool open) {
    const double lift = open ? LIFT : 0;
    const double top = LEG_TOP - lift;
    cairo_new_path(cr);
    cairo_move_to(cr, LEG_LEFT, BODY_Y0 + 1);
    cairo_line_to(cr, LEG_LEFT, top);
    cairo_arc(cr, LEG_LEFT + ARCH_R, top, ARCH_R, PI, 2 * PI);
    cairo_line_to(cr, LEG_RIGHT, open ? top + 2 : BODY_Y0 + 1);
    cairo_set_line_width(cr, LINE);
    cairo_stroke(cr);
}

}  // namespace

Image make_template(const Colour& state, int size) {
    using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
    using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size),
                    cairo_surface_destroy);
    Context cr(cairo_create(surface.get()), cairo_destroy);
    cairo_scale(cr.get(), size / 64.0, size / 64.0);
    cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
    shackle(cr.get(), state != GREEN && state != AMBER);
    rounded_box(cr.get(), BODY_X0, BODY_Y0, BODY_X1, BODY_Y1, BODY_R);
    cairo_fill(cr.get());
    if (state == AMBER) {
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
        for (double x : DOTS_X) {
            cairo_new_sub_path(cr.get());
            cairo_arc(cr.get(), x, DOT_Y, DOT_R, 0, 2 * PI);
        }
        cairo_fill(cr.get());
    }
    cairo_surface_flush(surface.get());

    // Black throughout, so the alpha is all there is: Cairo's premultiplied ARGB keeps it in
    // the top byte.
    Image image;
    image.size = size;
    image.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            std::uint32_t argb = 0;
            std::memcpy(&argb, data + y * stride + x * 4, 4);
            image.rgba[(static_cast<std::size_t>(y) * size + x) * 4 + 3] =
                static_cast<std::uint8_t>(argb >> 24);
        }
    return image;
}

}  // namespace larkway::desktop::icon
