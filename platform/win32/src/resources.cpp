// Reading the resource file format, dialog templates and icons, and dialog units.
#include "sim/resources.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace sim::win32 {

namespace {

// Little-endian reads over a bounded byte range; every read checks what is left, so a
// truncated resource is reported, never read past.
class Reader {
 public:
  Reader(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  std::size_t offset() const { return offset_; }
  std::size_t left() const { return size_ - offset_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  // Only the first failure is recorded. Later ones are usually consequences of it, and callers can
  // go on reading and check failed() once at the end of a group.
  void fail(const std::string& what) {
    if (!failed_) error_ = what + " at offset " + std::to_string(offset_);
    failed_ = true;
  }

  // Low byte first, so 34 12 reads as 0x1234. A failed read returns 0 and leaves the offset where
  // it was.
  std::uint16_t u16(const char* what) {
    if (left() < 2) {
      fail(std::string("truncated ") + what);
      return 0;
    }
    const std::uint16_t v = static_cast<std::uint16_t>(bytes_[offset_] | bytes_[offset_ + 1] << 8);
    offset_ += 2;
    return v;
  }
  // The two halves are read in separate statements because the low word comes first in the data,
  // and operands within one expression have no fixed order.
  std::uint32_t u32(const char* what) {
    const std::uint32_t lo = u16(what);
    const std::uint32_t hi = u16(what);
    return lo | hi << 16;
  }
  std::uint8_t u8(const char* what) {
    if (left() < 1) {
      fail(std::string("truncated ") + what);
      return 0;
    }
    return bytes_[offset_++];
  }
  std::int16_t s16(const char* what) { return static_cast<std::int16_t>(u16(what)); }

  // A NUL-terminated UTF-16 string, in the ANSI code page.
  std::string text(const char* what) {
    std::string out;
    for (;;) {
      // A failed read also returns 0, so a string without its terminator ends the loop at the end
      // of the data.
      const std::uint16_t c = u16(what);
      if (failed_ || c == 0) break;
      out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
    return out;
  }

  // sz_Or_Ord: 0x0000 (none, or an empty text), 0xFFFF followed by an ordinal, or a string.
  ResourceId id(const char* what, bool text_field = false) {
    ResourceId r;
    if (left() < 2) {
      fail(std::string("truncated ") + what);
      return r;
    }
    // This only peeks at the word: when it is the first character of a string, text() has to read
    // it again.
    const std::uint16_t first =
        static_cast<std::uint16_t>(bytes_[offset_] | bytes_[offset_ + 1] << 8);
    if (first == 0xFFFF) {
      offset_ += 2;
      r.ordinal = u16(what);
    } else if (first == 0) {
      offset_ += 2;
      // For a text field 0x0000 means an empty string; for a type, name or class it stays an
      // ordinal.
      r.is_ordinal = !text_field;
    } else {
      r.is_ordinal = false;
      r.name = text(what);
    }
    return r;
  }

  void align(std::size_t to) {
    // Rounds up relative to the start of the range: offset 5 aligned to 4 becomes (5 + 3) / 4 * 4
    // = 8. The clamp accepts a last entry without padding and keeps left() from wrapping below
    // zero.
    const std::size_t aligned = (offset_ + to - 1) / to * to;
    offset_ = std::min(aligned, size_);
  }
  void skip(std::size_t n, const char* what) {
    // Comparing against left() avoids the sum offset_ + n, which could overflow for a huge n.
    if (left() < n) {
      fail(std::string("truncated ") + what);
      offset_ = size_;
      return;
    }
    offset_ += n;
  }
  // The size is checked before the vector is built, so a corrupt length fails instead of causing a
  // huge allocation.
  std::vector<std::uint8_t> take(std::size_t n, const char* what) {
    if (left() < n) {
      fail(std::string("truncated ") + what);
      return {};
    }
    std::vector<std::uint8_t> out(bytes_ + offset_, bytes_ + offset_ + n);
    offset_ += n;
    return out;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t offset_ = 0;
  bool failed_ = false;
  std::string error_;
};

// The error text is written only on failure, and a caller that doesn't want it may pass null.
bool report(const Reader& r, std::string* error) {
  if (r.failed() && error) *error = r.error();
  return !r.failed();
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  // The size test must come first, because std::equal reads as many characters from b as a has.
  // The casts matter too: toupper is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

constexpr std::uint32_t kSetFont = 0x40;  // DS_SETFONT; DS_SHELLFONT includes it

}  // namespace

// Each entry is a header, its data and padding to four bytes. On failure, out keeps the entries
// completed before the bad one, so the return value has to be checked.
bool read_resource_file(const std::uint8_t* bytes, std::size_t size, std::vector<Resource>* out,
                        std::string* error) {
  out->clear();
  Reader r(bytes, size);
  bool first = true;
  while (r.left() > 0 && !r.failed()) {
    // The header size counts from here and includes the two size words themselves.
    const std::size_t start = r.offset();
    const std::uint32_t data_size = r.u32("resource data size");
    const std::uint32_t header_size = r.u32("resource header size");
    if (r.failed()) break;
    // The smallest header is 32 bytes: 8 for the sizes, 4 each for an ordinal type and name, and
    // 16 for the fixed fields. The 8 added to left() stands for the size words already consumed.
    if (header_size < 32 || header_size > r.left() + 8) {
      r.fail("bad resource header size " + std::to_string(header_size));
      break;
    }
    Resource res;
    res.type = r.id("resource type");
    res.name = r.id("resource name");
    // String names can end on an odd word, while the fixed fields begin on a four-byte boundary.
    r.align(4);
    res.data_version = r.u32("resource data version");
    res.memory_flags = r.u16("resource memory flags");
    res.language = r.u16("resource language");
    res.version = r.u32("resource version");
    res.characteristics = r.u32("resource characteristics");
    if (r.failed()) break;
    // This must precede the skip below, whose unsigned subtraction would wrap if the fields had
    // run past the declared header.
    if (r.offset() - start > header_size) {
      r.fail("resource header longer than its size");
      break;
    }
    r.skip(start + header_size - r.offset(), "resource header");
    res.data = r.take(data_size, "resource data");
    // The data size excludes the padding: 5 bytes of data are followed by 3 to skip before the
    // next entry.
    r.align(4);
    if (r.failed()) break;
    // The file begins with an empty entry that marks it as a 32-bit resource file.
    if (first) {
      first = false;
      if (data_size != 0 || !res.type.is_ordinal || res.type.ordinal != 0) {
        r.fail("not a 32-bit resource file (no leading empty entry)");
        break;
      }
      continue;
    }
    out->push_back(std::move(res));
  }
  // Without a failure, the flag is still set only when the input had no bytes and the loop never
  // ran.
  if (first && !r.failed()) r.fail("empty resource file");
  return report(r, error);
}

// Returns the first match in file order without looking at the language. An ordinal never matches
// a string, so 1 and "1" are different names. The pointer refers into the vector and lasts only
// until that vector reallocates or is destroyed.
const Resource* find_resource(const std::vector<Resource>& resources, std::uint16_t type,
                              const ResourceId& name) {
  for (const Resource& res : resources) {
    if (!res.type.is_ordinal || res.type.ordinal != type) continue;
    if (name.is_ordinal ? (res.name.is_ordinal && res.name.ordinal == name.ordinal)
                        : (!res.name.is_ordinal && equal_ignoring_case(res.name.name, name.name)))
      return &res;
  }
  return nullptr;
}

bool read_dialog_template(const std::uint8_t* bytes, std::size_t size, DialogTemplate* out,
                          std::string* error) {
  *out = {};
  Reader r(bytes, size);
  DialogTemplate& d = *out;
  const std::uint16_t version = r.u16("dialog version");
  const std::uint16_t signature = r.u16("dialog signature");
  // An extended template opens with the words 1 and 0xFFFF; anything else is taken as the older
  // layout.
  d.extended = version == 1 && signature == 0xFFFF;
  std::uint16_t count = 0;
  if (d.extended) {
    d.help_id = r.u32("dialog help id");
    d.ex_style = r.u32("dialog extended style");
    d.style = r.u32("dialog style");
  } else {
    // A DLGTEMPLATE starts with its style; the two words just read are its halves.
    d.style = static_cast<std::uint32_t>(version) | static_cast<std::uint32_t>(signature) << 16;
    d.ex_style = r.u32("dialog extended style");
  }
  count = r.u16("dialog item count");
  d.x = r.s16("dialog x");
  d.y = r.s16("dialog y");
  d.cx = r.s16("dialog width");
  d.cy = r.s16("dialog height");
  d.menu = r.id("dialog menu");
  d.window_class = r.id("dialog class");
  d.title = r.text("dialog title");
  // The font fields exist only when this style bit is set. Reading them regardless would consume
  // the start of the first item.
  if (d.style & kSetFont) {
    d.has_font = true;
    d.point_size = r.u16("dialog font size");
    if (d.extended) {
      d.weight = r.u16("dialog font weight");
      d.italic = r.u8("dialog font italic") != 0;
      d.charset = r.u8("dialog font charset");
    }
    d.typeface = r.text("dialog font name");
  }
  // The failure test stops a large count from looping on after the data has run out.
  for (std::uint16_t i = 0; i < count && !r.failed(); ++i) {
    // Items start on four-byte boundaries measured from the start of the template, not from the
    // previous item.
    r.align(4);
    DialogItemTemplate item;
    // The two layouts store style and extended style in opposite orders.
    if (d.extended) {
      item.help_id = r.u32("item help id");
      item.ex_style = r.u32("item extended style");
      item.style = r.u32("item style");
    } else {
      item.style = r.u32("item style");
      item.ex_style = r.u32("item extended style");
    }
    item.x = r.s16("item x");
    item.y = r.s16("item y");
    item.cx = r.s16("item width");
    item.cy = r.s16("item height");
    // The id is 32 bits wide in an extended template and 16 bits in the older one.
    item.id = d.extended ? r.u32("item id") : r.u16("item id");
    item.window_class = r.id("item class");
    item.title = r.id("item title", true);
    // In the older layout a value of 6 leaves 4 bytes of data, and 0 or 1 leaves none instead of
    // wrapping around.
    const std::uint16_t extra = r.u16("item creation data size");
    // In a DLGTEMPLATE the count includes its own word.
    const std::size_t extra_bytes = d.extended ? extra : (extra >= 2 ? extra - 2u : 0u);
    if (extra_bytes) item.creation_data = r.take(extra_bytes, "item creation data");
    if (r.failed()) break;
    if (!item.window_class.is_ordinal || item.window_class.ordinal != 0)
      d.items.push_back(std::move(item));
    else
      r.fail("item without a class");
  }
  return report(r, error);
}

std::string predefined_class_name(std::uint16_t ordinal) {
  switch (ordinal) {
    case 0x0080:
      return "Button";
    case 0x0081:
      return "Edit";
    case 0x0082:
      return "Static";
    case 0x0083:
      return "ListBox";
    case 0x0084:
      return "ScrollBar";
    case 0x0085:
      return "ComboBox";
    default:
      return {};
  }
}

bool read_icon_group(const std::uint8_t* bytes, std::size_t size,
                     std::vector<IconDirectoryEntry>* out, std::string* error) {
  out->clear();
  Reader r(bytes, size);
  const std::uint16_t reserved = r.u16("icon directory");
  const std::uint16_t type = r.u16("icon directory type");
  const std::uint16_t count = r.u16("icon directory count");
  if (!r.failed() && (reserved != 0 || type != 1)) r.fail("not an icon directory");
  for (std::uint16_t i = 0; i < count && !r.failed(); ++i) {
    IconDirectoryEntry e;
    const int w = r.u8("icon width");
    const int h = r.u8("icon height");
    // The width and height are single bytes, which cannot hold 256, so 0 stands for it.
    e.width = w ? w : 256;
    e.height = h ? h : 256;
    e.color_count = r.u8("icon colour count");
    // Read only to move past the byte; the fields after it depend on the position.
    r.u8("icon reserved byte");
    e.planes = r.u16("icon planes");
    e.bit_count = r.u16("icon bit count");
    e.bytes = r.u32("icon size");
    e.id = r.u16("icon id");
    // An entry cut short is not appended, though the complete ones before it stay in out.
    if (!r.failed()) out->push_back(e);
  }
  return report(r, error);
}

bool read_icon_image(const std::uint8_t* bytes, std::size_t size, IconImage* out,
                     std::string* error) {
  *out = {};
  static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Reader r(bytes, size);
  // 24 bytes reach just past the height field, so the size test covers both the comparison and the
  // unchecked reads below.
  if (size >= 24 && std::memcmp(bytes, kPng, 8) == 0) {
    // The IHDR chunk follows the signature: length, type, then width and height big-endian.
    out->png = true;
    auto be32 = [bytes](std::size_t at) {
      return static_cast<int>(static_cast<std::uint32_t>(bytes[at]) << 24 | bytes[at + 1] << 16 |
                              bytes[at + 2] << 8 | bytes[at + 3]);
    };
    // Offset 16 is the 8-byte signature plus the chunk's length and type, 4 bytes each.
    out->width = be32(16);
    out->height = be32(20);
    out->bit_count = 32;
  } else {
    const std::uint32_t header = r.u32("bitmap header size");
    const std::int32_t width = static_cast<std::int32_t>(r.u32("bitmap width"));
    const std::int32_t height = static_cast<std::int32_t>(r.u32("bitmap height"));
    r.u16("bitmap planes");
    const std::uint16_t bits = r.u16("bitmap bit count");
    // An icon bitmap's height covers the colour rows and the mask rows together, so it must be
    // even: 64 stands for a 32-pixel icon.
    if (!r.failed() && (header < 40 || width <= 0 || height <= 0 || height % 2 != 0))
      r.fail("not an icon bitmap");
    out->width = width;
    out->height = height / 2;
    out->bit_count = bits;
  }
  // The whole input is kept, header included. On failure data stays empty, although the dimensions
  // may already be set.
  if (!r.failed()) out->data.assign(bytes, bytes + size);
  return report(r, error);
}

BaseUnits dialog_base_units(bool has_font, const std::string& typeface, int point_size) {
  // Without DS_SETFONT a dialog uses the system font.
  if (!has_font) return {8, 16};
  // "MS Sans Serif" 8 and "MS Shell Dlg" 8 (its mapping) measure 6 by 13 pixels at 96 DPI. Other
  // faces and sizes are scaled from that: the applications here use only those two.
  if (point_size == 8 && (equal_ignoring_case(typeface, "MS Sans Serif") ||
                          equal_ignoring_case(typeface, "MS Shell Dlg")))
    return {6, 13};
  // A size of zero or less falls back to 8 points.
  const int pt = point_size > 0 ? point_size : 8;
  // Adding 4 before dividing by 8 rounds to nearest: 10 points give 64 / 8 = 8 by 134 / 8 = 16.
  return {(6 * pt + 4) / 8, (13 * pt + 4) / 8};
}

BaseUnits dialog_base_units(const DialogTemplate& dialog) {
  return dialog_base_units(dialog.has_font, dialog.typeface, dialog.point_size);
}

namespace {

// MulDiv: the product in 64 bits, rounded to nearest with halves away from zero.
int mul_div(int a, int b, int c) {
  // The cast comes before the multiplication, which could otherwise overflow int.
  const long long p = static_cast<long long>(a) * b;
  // Division truncates toward zero, so a negative product is negated, rounded and negated back: -3
  // * 6 / 4 is -4.5 and gives -5. The divisor must be positive.
  const long long q = p >= 0 ? (p + c / 2) / c : -((-p + c / 2) / c);
  return static_cast<int>(q);
}

}  // namespace

// A horizontal unit is a quarter of the base width: 50 units at base 6 are 300 / 4 = 75 pixels.
int dialog_units_to_pixels_x(int units, BaseUnits base) {
  return mul_div(units, base.x, 4);
}

// A vertical unit is an eighth of the base height: 14 units at base 13 are 182 / 8 = 22.75,
// rounded to 23 pixels.
int dialog_units_to_pixels_y(int units, BaseUnits base) {
  return mul_div(units, base.y, 8);
}

}  // namespace sim::win32
