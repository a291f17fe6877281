/*
 * Turns the raw bytes of an icon resource into a QImage. PNG data go to Qt's own loader; a bitmap
 * is decoded by hand, from header to palette, colour rows and mask rows, after its sizes are
 * checked against the data. Malformed input of either kind ends in a null image.
 */
#include "gui/icon.h"

#include <cstdint>

namespace gui {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned first, since a value of 0x80 or more shifted by 24 would
  // not fit an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

QImage icon_image(const sim::win32::IconImage& icon) {
  const std::vector<std::uint8_t>& d = icon.data;
  if (icon.png) {
    QImage image;
    image.loadFromData(d.data(), static_cast<int>(d.size()), "PNG");
    return image;
  }
  if (d.size() < 40) return {};
  const std::uint32_t header = le32(&d[0]);
  const int width = static_cast<int>(le32(&d[4]));
  // The stored height counts both parts, so 64 stands for an icon 32 pixels high.
  const int height = static_cast<int>(le32(&d[8])) / 2;  // colour rows, then the mask's
  const int bits = le16(&d[14]);
  if (header < 40 || header > d.size() || width <= 0 || height <= 0 || width > 1024 ||
      height > 1024 || le32(&d[16]) != 0 /* BI_RGB only */)
    return {};
  std::size_t colours = 0;
  if (bits <= 8) {
    colours = le32(&d[32]);
    // A count of 0 means the full palette: 16 colours at 4 bits.
    if (colours == 0) colours = std::size_t{1} << bits;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return {};
  const std::size_t palette = header;
  const std::size_t pixels = palette + colours * 4;
  // Rows are padded to 32-bit units: 33 pixels at 1 bit make (33 + 31) / 32 = 2 units, or 8 bytes.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  const std::size_t mask = pixels + stride * height;
  const std::size_t mask_stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  // The mask is the last part, so this one check covers the palette and both sets of rows.
  if (mask + mask_stride * height > d.size()) return {};

  QImage image(width, height, QImage::Format_ARGB32);
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = &d[pixels + stride * (height - 1 - y)];  // bottom-up
    const std::uint8_t* mrow = &d[mask + mask_stride * (height - 1 - y)];
    for (int x = 0; x < width; ++x) {
      std::uint8_t b = 0, g = 0, r = 0, a = 0xFF;
      if (bits == 32) {
        b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2], a = row[x * 4 + 3];
        any_alpha = any_alpha || a != 0;
      } else if (bits == 24) {
        b = row[x * 3], g = row[x * 3 + 1], r = row[x * 3 + 2];
      } else {
        const int per_byte = 8 / bits;
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0.
        const int shift = (per_byte - 1 - x % per_byte) * bits;
        const std::size_t index = (row[x / per_byte] >> shift) & ((1 << bits) - 1);
        if (index >= colours) return {};
        const std::uint8_t* c = &d[palette + index * 4];
        b = c[0], g = c[1], r = c[2];
      }
      const bool transparent = (mrow[x / 8] >> (7 - x % 8)) & 1;
      // A 32-bit pixel keeps its own alpha here, because whether the image uses alpha at all is
      // known only after the last pixel.
      if (bits != 32 && transparent) a = 0;
      image.setPixel(x, y, qRgba(r, g, b, a));
    }
  }
  if (bits == 32 && !any_alpha) {
    // An image without alpha: the mask says what shows.
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* mrow = &d[mask + mask_stride * (height - 1 - y)];
      for (int x = 0; x < width; ++x) {
        const bool transparent = (mrow[x / 8] >> (7 - x % 8)) & 1;
        const QRgb p = image.pixel(x, y);
        image.setPixel(x, y, qRgba(qRed(p), qGreen(p), qBlue(p), transparent ? 0 : 0xFF));
      }
    }
  }
  return image;
}

}  // namespace gui
