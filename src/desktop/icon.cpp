/*
 * Draws the padlock with Cairo, turns the result into straight RGBA pixels or PNG bytes, and packs
 * several sizes into an ICO file. The drawing happens in draw, on a 64-unit grid scaled to the
 * wanted size. From there make_icon copies the pixels out, while write_png and write_ico encode
 * the surface directly. png_bytes goes the other way, from straight pixels back to a Cairo
 * surface. No state is kept between calls; surfaces and contexts are freed by their unique_ptr
 * owners.
 */
#include "desktop/icon.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"

namespace larkway::desktop::icon {
namespace {

constexpr double PI = 3.14159265358979323846;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// A new image surface starts fully transparent, so whatever draw leaves outside the circle stays
// see-through.
Surface new_surface(int size) {
    return Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size),
                   cairo_surface_destroy);
}

void set_colour(cairo_t* cr, const Colour& c) {
    cairo_set_source_rgba(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0);
}

// Cairo's premultiplied native-endian ARGB as straight RGBA.
Image image_of(cairo_surface_t* surface) {
    // Drawing still pending in Cairo must reach the memory before the pixels are read directly.
    cairo_surface_flush(surface);
    Image image;
    image.size = cairo_image_surface_get_width(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // The cast comes first so that the product is computed in size_t and not in int.
    image.rgba.resize(static_cast<std::size_t>(image.size) * image.size * 4);
    for (int y = 0; y < image.size; ++y) {
        for (int x = 0; x < image.size; ++x) {
            std::uint32_t argb;
            // Rows are stepped by stride, which may exceed size * 4. Reading the pixel as one
            // native 32-bit word lets the shifts below work on either byte order.
            std::memcpy(&argb, data + y * stride + x * 4, 4);
            const unsigned a = argb >> 24;
            // Undoes the premultiplication, rounding to nearest: 64 at alpha 128 gives (64 * 255 +
            // 64) / 128 = 128. Alpha 0 has no colour to recover and would divide by zero; the cap
            // at 255 keeps a component above its alpha from wrapping in the byte.
            auto straight = [a](unsigned premultiplied) {
                return static_cast<std::uint8_t>(
                    a == 0 ? 0 : std::min(255u, (premultiplied * 255 + a / 2) / a));
            };
            std::uint8_t* out = &image.rgba[(static_cast<std::size_t>(y) * image.size + x) * 4];
            out[0] = straight((argb >> 16) & 0xff);
            out[1] = straight((argb >> 8) & 0xff);
            out[2] = straight(argb & 0xff);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    return image;
}

// The padlock drawn on `surface`, whose side is `size` pixels.
void draw(cairo_surface_t* surface, const Colour& colour, int size) {
    Context cr(cairo_create(surface), cairo_destroy);
    // Every coordinate below is given on a 64 × 64 grid and multiplied by k, for example 0.25 at
    // 16 pixels and 16 at 1024.
    const double k = size / 64.0;
    // The circle: the ellipse in the box (2, 2)-(62, 62).
    cairo_arc(cr.get(), 32 * k, 32 * k, 30 * k, 0, 2 * PI);
    set_colour(cr.get(), colour);
    cairo_fill(cr.get());
    // The shackle: the upper half of the ellipse in the box (22, 16)-(42, 40).
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
    // The unequal scale turns a unit circle into the ellipse. It is undone before the stroke,
    // because a line drawn under it would be thicker in one direction than in the other; the path
    // already built keeps its shape.
    cairo_save(cr.get());
    cairo_translate(cr.get(), 32 * k, 28 * k);
    cairo_scale(cr.get(), 10 * k, 12 * k);
    cairo_new_path(cr.get());
    cairo_arc(cr.get(), 0, 0, 1, PI, 2 * PI);
    cairo_restore(cr.get());
    // Whole pixels, and at least one: 5 * 0.25 = 1.25 becomes 1 at 16 pixels.
    cairo_set_line_width(cr.get(), std::max(1.0, std::round(5 * k)));
    cairo_stroke(cr.get());
    // The body: a rounded rectangle in the box (20, 30)-(44, 48).
    const double r = std::max(1.0, std::round(4 * k));
    const double x0 = 20 * k, y0 = 30 * k, x1 = 44 * k, y1 = 48 * k;
    // Four quarter circles, clockwise from the top right. Cairo joins each arc to the previous one
    // with a straight line, and closing the path adds the top edge. The fill is still white from
    // the shackle.
    cairo_new_path(cr.get());
    cairo_arc(cr.get(), x1 - r, y0 + r, r, -PI / 2, 0);
    cairo_arc(cr.get(), x1 - r, y1 - r, r, 0, PI / 2);
    cairo_arc(cr.get(), x0 + r, y1 - r, r, PI / 2, PI);
    cairo_arc(cr.get(), x0 + r, y0 + r, r, PI, 3 * PI / 2);
    cairo_close_path(cr.get());
    cairo_fill(cr.get());
}

// Cairo hands over the PNG in pieces, so each call appends to the string passed as closure.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string png_of(cairo_surface_t* surface) {
    std::string out;
    if (cairo_surface_write_to_png_stream(surface, append_to_string, &out) != CAIRO_STATUS_SUCCESS)
        throw IoError("значок не закодировать в PNG");
    return out;
}

// `source` scaled to `size` pixels.
Surface scaled(cairo_surface_t* source, int size) {
    Surface out = new_surface(size);
    Context cr(cairo_create(out.get()), cairo_destroy);
    // The target size over the source's width, such as 16 / 256 = 0.0625; both surfaces are
    // square, so one factor serves both axes.
    const double factor = static_cast<double>(size) / cairo_image_surface_get_width(source);
    cairo_scale(cr.get(), factor, factor);
    cairo_set_source_surface(cr.get(), source, 0, 0);
    // The filter belongs to the pattern that cairo_set_source_surface has just made, so it can
    // only be set after that call.
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);
    cairo_paint(cr.get());
    return out;
}

// Low byte first, as ICO requires whatever the machine's own order: 256 is written as 00 01.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Folders that already exist are no error, and a bare file name has no parent to make.
void make_parent(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw IoError("папку для значка не создать: " + ec.message());
}

}  // namespace

Image make_icon(const Colour& colour, int size) {
    Surface surface = new_surface(size);
    draw(surface.get(), colour, size);
    return image_of(surface.get());
}

std::string png_bytes(const Image& image) {
    Surface surface = new_surface(image.size);
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < image.size; ++y) {
        for (int x = 0; x < image.size; ++x) {
            const std::uint8_t* p = image.pixel(x, y);
            const unsigned a = p[3];
            // Premultiplies with rounding, the inverse of image_of: 128 at alpha 128 gives (16384
            // + 127) / 255 = 64, which image_of turns back into 128.
            auto pre = [a](unsigned c) { return (c * a + 127) / 255; };
            const std::uint32_t argb = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
            std::memcpy(data + y * stride + x * 4, &argb, 4);
        }
    }
    // Cairo must be told that the memory was changed behind its back before it reads the surface
    // again.
    cairo_surface_mark_dirty(surface.get());
    return png_of(surface.get());
}

std::filesystem::path write_png(const std::filesystem::path& path, const Colour& colour) {
    Surface surface = new_surface(1024);
    draw(surface.get(), colour, 1024);
    make_parent(path);
    files::write_atomic(path, png_of(surface.get()));
    return path;
}

std::filesystem::path write_ico(const std::filesystem::path& path, const Colour& colour) {
    Surface big = new_surface(256);
    draw(big.get(), colour, 256);
    std::vector<std::string> images;
    // The 256-pixel image is encoded as drawn, the others from a scaled copy. That copy is a
    // temporary which lives until png_of has returned, so the raw pointer stays valid.
    for (int size : ICO_SIZES)
        images.push_back(png_of(size == 256 ? big.get() : scaled(big.get(), size).get()));
    // The directory: 6 bytes, then 16 per image, then the PNG images one after another.
    std::string out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<unsigned>(images.size()));
    // The first image follows the whole directory: with seven sizes at 6 + 16 * 7 = 118. If it is
    // 500 bytes long, the second starts at 618.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Entry i describes images[i], so both loops must go through ICO_SIZES in the same order.
        const int size = ICO_SIZES[i];
        out += static_cast<char>(size >= 256 ? 0 : size);  // 0 stands for 256
        out += static_cast<char>(size >= 256 ? 0 : size);
        out += '\0';  // no palette
        out += '\0';
        put16(out, 1);   // planes
        put16(out, 32);  // bits per pixel
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& png : images) out += png;
    make_parent(path);
    files::write_atomic(path, out);
    return path;
}

}  // namespace larkway::desktop::icon
