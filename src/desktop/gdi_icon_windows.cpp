#include "desktop/gdi_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace larkway::desktop::gdi_icon {
namespace {

// Each output pixel is the average of SCALE × SCALE drawn ones: GDI's own shapes have hard
// edges.
constexpr int SCALE = 4;

// How much of each pixel of a big × big canvas `draw` covers in white, 0 to 255.
std::vector<std::uint8_t> coverage(int big, const std::function<void(HDC, double)>& draw) {
    std::vector<std::uint8_t> out;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = big;
    info.bmiHeader.biHeight = -big;  // rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return out;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) {
        DeleteDC(dc);
        return out;
    }
    HGDIOBJ old = SelectObject(dc, bitmap);
    PatBlt(dc, 0, 0, big, big, BLACKNESS);
    draw(dc, big / 64.0);
    GdiFlush();
    const auto* pixels = static_cast<const std::uint8_t*>(bits);
    out.resize(static_cast<std::size_t>(big) * big);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pixels[i * 4 + 2];  // red of BGRA
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return out;
}

int at(double units, double k) {
    return static_cast<int>(std::lround(units * k));
}

void circle(HDC dc, double k) {
    HGDIOBJ brush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
    HGDIOBJ pen = SelectObject(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, at(2, k), at(2, k), at(62, k), at(62, k));
    SelectObject(dc, pen);
    SelectObject(dc, brush);
}

// The shackle (the upper half of the ellipse in (22, 16)-(42, 40)) and the body (a rounded
// rectangle in (20, 30)-(44, 48)); widths are whole pixels of the final size.
void padlock(HDC dc, double k, int size) {
    const int line = std::max(1, static_cast<int>(std::lround(5.0 * size / 64))) * SCALE;
    const int radius = std::max(1, static_cast<int>(std::lround(4.0 * size / 64))) * SCALE;
    LOGBRUSH white{BS_SOLID, RGB(255, 255, 255), 0};
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT, line, &white, 0, nullptr);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    // Counter-clockwise (GDI's default) from 3 o'clock to 9 o'clock: over the top.
    Arc(dc, at(22, k), at(16, k), at(42, k), at(40, k), at(42, k), at(28, k), at(22, k), at(28, k));
    SelectObject(dc, GetStockObject(NULL_PEN));
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    RoundRect(dc, at(20, k), at(30, k), at(44, k) + 1, at(48, k) + 1, 2 * radius, 2 * radius);
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    DeleteObject(pen);
}

}  // namespace

HICON make(const icon::Colour& colour, int size) {
    const int big = size * SCALE;
    const std::vector<std::uint8_t> disc = coverage(big, circle);
    const std::vector<std::uint8_t> lock =
        coverage(big, [size](HDC dc, double k) { padlock(dc, k, size); });
    if (disc.empty() || lock.empty()) return nullptr;

    // Straight (not premultiplied) BGRA, as icons hold it.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double a = 0, l = 0;
            for (int dy = 0; dy < SCALE; ++dy) {
                for (int dx = 0; dx < SCALE; ++dx) {
                    const std::size_t i =
                        static_cast<std::size_t>(y * SCALE + dy) * big + x * SCALE + dx;
                    a += disc[i];
                    l += std::min(disc[i], lock[i]);  // the padlock never leaves the circle
                }
            }
            a /= 255.0 * SCALE * SCALE;
            l /= 255.0 * SCALE * SCALE;
            const double white = a > 0 ? l / a : 0;
            auto channel = [white](std::uint8_t c) {
                return static_cast<std::uint32_t>(std::lround(c + (255 - c) * white));
            };
            const auto alpha = static_cast<std::uint32_t>(std::lround(a * colour[3]));
            pixels[static_cast<std::size_t>(y) * size + x] =
                alpha << 24 | channel(colour[0]) << 16 | channel(colour[1]) << 8 |
                channel(colour[2]);
        }
    }

    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = size;
    header.bV5Height = -size;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00ff0000;
    header.bV5GreenMask = 0x0000ff00;
    header.bV5BlueMask = 0x000000ff;
    header.bV5AlphaMask = 0xff000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour_bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                             DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour_bitmap) return nullptr;
    std::copy(pixels.begin(), pixels.end(), static_cast<std::uint32_t*>(bits));
    // The alpha channel decides; the mask is only there because an icon needs one.
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>((size + 15) / 16 * 2) * size, 0);
    HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour_bitmap;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(colour_bitmap);
    if (mask) DeleteObject(mask);
    return icon;
}

}  // namespace larkway::desktop::gdi_icon
