// An icon resource image as Qt shows it.
#pragma once

#include <QImage>

#include "sim/resources.h"

namespace gui {

// The icon's pixels with transparency: a PNG as it is; a device-independent bitmap of 1, 4, 8,
// 24 or 32 bits per pixel with its AND mask (a 32-bit image whose alpha is all zero takes its
// transparency from the mask, as Windows does). A null image when the data are malformed.
QImage icon_image(const sim::win32::IconImage& icon);

}  // namespace gui
