// The resources of an application image, read as Windows reads them.
//
// The build compiles an application's .rc with windres into a .res (the 32-bit resource file
// format) and embeds those bytes in the image (cmake/resources.cmake). This reader takes the
// resource entries out of them, and from those the dialog templates (DLGTEMPLATE and
// DLGTEMPLATEEX with their items) and the icons (RT_GROUP_ICON directories and their RT_ICON
// images). Strings in the file are UTF-16; they are given here in the ANSI code page (code
// points up to 0xFF as themselves, others as '?').
//
// This header never includes <windows.h>: tests and the viewer include it beside either API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::win32 {

// Resource types, as the documented RT_ ordinals.
constexpr std::uint16_t kResourceIcon = 3;
constexpr std::uint16_t kResourceDialog = 5;
constexpr std::uint16_t kResourceGroupIcon = 14;

// A resource type or name, or a field of a template that is either: an ordinal or a string.
struct ResourceId {
  bool is_ordinal = true;
  std::uint16_t ordinal = 0;  // when is_ordinal; 0 also stands for "none" in templates
  std::string name;           // when a string
  bool operator==(const ResourceId&) const = default;
};

// One entry of a .res file.
struct Resource {
  ResourceId type;
  ResourceId name;
  std::uint16_t language = 0;
  std::uint16_t memory_flags = 0;
  std::uint32_t data_version = 0;
  std::uint32_t version = 0;
  std::uint32_t characteristics = 0;
  std::vector<std::uint8_t> data;
};

// The instance handle of the executable itself: what application code linked into it (a test's
// program) passes as its instance, so that the executable's embedded resources are found as a
// loaded image's are.
void* executable_instance();

// Reads every entry of a .res image, the leading empty entry excluded. False with a reason when
// the bytes are not a well-formed resource file.
bool read_resource_file(const std::uint8_t* bytes, std::size_t size, std::vector<Resource>* out,
                        std::string* error);

// The entry of that type and name (names compare case-insensitively, as Windows does), the
// first when several languages exist; null when there is none.
const Resource* find_resource(const std::vector<Resource>& resources, std::uint16_t type,
                              const ResourceId& name);

struct DialogItemTemplate {
  std::uint32_t help_id = 0;
  std::uint32_t ex_style = 0;
  std::uint32_t style = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::uint32_t id = 0;     // 16 bits in a DLGTEMPLATE item, 32 in a DLGTEMPLATEEX item
  ResourceId window_class;  // an ordinal of the predefined classes (0x0080 ...) or a name
  ResourceId title;         // text, or an ordinal (a resource, such as an icon of a static)
  std::vector<std::uint8_t> creation_data;
};

struct DialogTemplate {
  bool extended = false;  // DLGTEMPLATEEX
  std::uint32_t help_id = 0;
  std::uint32_t ex_style = 0;
  std::uint32_t style = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units; cx and cy are the client area
  ResourceId menu;
  ResourceId window_class;
  std::string title;
  bool has_font = false;  // DS_SETFONT (or DS_SHELLFONT) was given
  std::uint16_t point_size = 0;
  std::uint16_t weight = 0;
  bool italic = false;
  std::uint8_t charset = 0;
  std::string typeface;
  std::vector<DialogItemTemplate> items;
};

// Reads an RT_DIALOG resource. False with a reason when it is malformed.
bool read_dialog_template(const std::uint8_t* bytes, std::size_t size, DialogTemplate* out,
                          std::string* error);

// The name of a predefined class ordinal ("Button", "Edit", "Static", "ListBox", "ScrollBar",
// "ComboBox"), empty for an unknown one.
std::string predefined_class_name(std::uint16_t ordinal);

// One image of an icon group (a GRPICONDIRENTRY).
struct IconDirectoryEntry {
  int width = 0;  // 0 in the directory means 256
  int height = 0;
  int color_count = 0;
  int planes = 0;
  int bit_count = 0;
  std::uint32_t bytes = 0;
  std::uint16_t id = 0;  // the RT_ICON ordinal of the image
};

bool read_icon_group(const std::uint8_t* bytes, std::size_t size,
                     std::vector<IconDirectoryEntry>* out, std::string* error);

// An RT_ICON image: a device-independent bitmap (the colour bits and the AND mask, so the
// header's height is twice the icon's) or a PNG.
struct IconImage {
  bool png = false;
  int width = 0;
  int height = 0;  // of the icon, not the header's doubled value
  int bit_count = 0;
  std::vector<std::uint8_t> data;
};

bool read_icon_image(const std::uint8_t* bytes, std::size_t size, IconImage* out,
                     std::string* error);

// ---- dialog units ----------------------------------------------------------------------------

// The dialog base units of a template's font at 96 DPI: what one average character measures,
// in pixels. A horizontal dialog unit is a quarter of x, a vertical one an eighth of y.
struct BaseUnits {
  int x = 0;
  int y = 0;
  bool operator==(const BaseUnits&) const = default;
};
BaseUnits dialog_base_units(const DialogTemplate& dialog);
BaseUnits dialog_base_units(bool has_font, const std::string& typeface, int point_size);

// Dialog units to pixels, rounded as MulDiv rounds (to nearest, halves away from zero).
int dialog_units_to_pixels_x(int units, BaseUnits base);
int dialog_units_to_pixels_y(int units, BaseUnits base);

// Fixed window metrics at 96 DPI (the non-client area around a window's client area).
constexpr int kCaptionHeight = 19;  // a caption bar (WS_CAPTION), its bottom line included
constexpr int kDialogFrame = 3;     // each side of a dialog frame (DS_MODALFRAME, WS_DLGFRAME)
constexpr int kThickFrame = 4;      // each side of a sizing frame (WS_THICKFRAME)
constexpr int kBorder = 1;          // each side of a thin border (WS_BORDER)
constexpr int kClientEdge = 2;      // each side of a sunken edge (WS_EX_CLIENTEDGE)
constexpr int kStaticEdge = 1;      // each side of WS_EX_STATICEDGE

}  // namespace sim::win32
