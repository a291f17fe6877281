// The updater's resources as the dialog manager reads them from its image: the main window and
// the progress window with every control's id, class, style, text and position, their fonts and
// frames, and the icon.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "resource.h"
#include "sim/resources.h"

// Checks the dialog and icon resources by parsing the raw section bytes, without creating a
// window. Each test has embedded() split the section into resources, picks its own by type and
// ordinal, and decodes it into a structure whose fields are compared with literals. For the two
// windows dialog() does the picking and decoding, and expect_controls() then walks the template's
// items beside a table of expected rows. The tests share only the constant section bytes, so they
// can run in any order. A deliberate change to a window must be matched in the row at the same
// position of its table.
extern "C" const unsigned char k718_resource_section[];
extern "C" const std::size_t k718_resource_section_size;

namespace fwutest {
namespace {

using namespace sim::win32;

// Parses the section afresh on each call. A parse error is recorded without stopping, so the
// caller gets whatever had been collected and must still check that its resource is there.
std::vector<Resource> embedded() {
  std::vector<Resource> out;
  std::string error;
  EXPECT_TRUE(read_resource_file(k718_resource_section, k718_resource_section_size, &out, &error))
      << error;
  return out;
}

ResourceId ordinal(std::uint16_t n) {
  ResourceId id;
  id.ordinal = n;
  return id;
}

// Finds a dialog by its number and decodes its bytes. A missing dialog is recorded as a failure
// but still yields a default template, so the caller goes on to compare fields instead of
// following a null pointer.
DialogTemplate dialog(std::uint16_t id) {
  std::vector<Resource> all = embedded();
  // The lookup is made in the local list, so the resource has to be decoded before this function
  // returns and the list goes away.
  const Resource* r = find_resource(all, kResourceDialog, ordinal(id));
  EXPECT_NE(r, nullptr) << "dialog " << id;
  DialogTemplate t;
  std::string error;
  if (r) {
    EXPECT_TRUE(read_dialog_template(r->data.data(), r->data.size(), &t, &error)) << error;
  }
  return t;
}

// One control as a window's table lays it out. The class is a predefined class's name or a
// registered class; the style is the whole style word, the resource statement's defaults
// (WS_CHILD | WS_VISIBLE and the statement's own) included.
struct Control {
  // Not unique: several group boxes of the main window share -1, which is why rows are matched by
  // position and not looked up by id.
  std::int32_t id;
  std::string window_class;
  std::uint32_t style;
  std::string text;
  std::int16_t x, y, cx, cy;
};

constexpr std::uint32_t kChild = WS_CHILD | WS_VISIBLE;
constexpr std::uint32_t kGroupBox = kChild | BS_GROUPBOX;
// BS_PUSHBUTTON is zero, so a plain button differs from kChild in WS_TABSTOP alone.
constexpr std::uint32_t kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
constexpr std::uint32_t kEdit = kChild | WS_BORDER | WS_TABSTOP | ES_CENTER | ES_AUTOHSCROLL;
constexpr std::uint32_t kReadOnly = kEdit | ES_READONLY;

// Class names compare in any case, as Windows compares them (windres stores a named class in
// capitals).
std::string class_of(const DialogItemTemplate& item) {
  std::string name = item.window_class.is_ordinal ? predefined_class_name(item.window_class.ordinal)
                                                  : item.window_class.name;
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void expect_controls(const DialogTemplate& t, const std::vector<Control>& want) {
  // Has to hold before the loop, which indexes both lists with the same i. Being fatal inside a
  // helper, it leaves only this function; the calling test carries on.
  ASSERT_EQ(t.items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) {
    const DialogItemTemplate& item = t.items[i];
    const Control& c = want[i];
    SCOPED_TRACE(testing::Message() << "control " << c.id << " \"" << c.text << "\"");
    // Keeps the low 16 bits and extends their sign, so a stored 0xFFFF compares as -1 while 124
    // stays 124.
    EXPECT_EQ(std::int32_t(std::int16_t(item.id)), c.id);
    EXPECT_EQ(class_of(item), lower(c.window_class));
    EXPECT_EQ(item.style, c.style) << std::hex << item.style << " != " << c.style;
    EXPECT_EQ(item.ex_style, 0u);
    ASSERT_FALSE(!item.title.is_ordinal && item.title.name.empty() && !c.text.empty());
    // A title given as an ordinal counts as empty text here, so it matches only a row whose text
    // is "".
    EXPECT_EQ(item.title.is_ordinal ? std::string() : item.title.name, c.text);
    EXPECT_EQ(item.x, c.x);
    EXPECT_EQ(item.y, c.y);
    EXPECT_EQ(item.cx, c.cx);
    EXPECT_EQ(item.cy, c.cy);
  }
}

TEST(UpdaterResources, MainWindow) {
  DialogTemplate t = dialog(IDD_MAIN);
  EXPECT_EQ(t.title, " QEB firmware PCIe update");
  // Equality on the whole style word: an extra bit fails just as a missing one does.
  EXPECT_EQ(t.style, std::uint32_t(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU |
                                   WS_MINIMIZEBOX));
  EXPECT_EQ(t.cx, 390);
  EXPECT_EQ(t.cy, 190);
  EXPECT_TRUE(t.has_font);
  EXPECT_EQ(t.typeface, "MS Sans Serif");
  EXPECT_EQ(t.point_size, 8);
  const std::uint32_t tree = kChild | WS_BORDER | WS_TABSTOP | TVS_HASLINES | TVS_HASBUTTONS |
                             TVS_LINESATROOT | TVS_SHOWSELALWAYS;
  // Rows stand in template order, which is also the order in which Tab moves through the controls.
  // Swapping two of them in the resource fails here even when their ids and positions are kept.
  expect_controls(
      t, {
             {-1, "Button", kGroupBox, "Available boards", 2, 2, 85, 168},
             {124, "SysTreeView32", tree, "", 7, 10, 75, 156},
             {140, "Button", kGroupBox, "DSP", 95, 2, 285, 45},
             {-1, "Button", kGroupBox, "Update firmware", 110, 10, 260, 30},
             {125, "Edit", kReadOnly, "", 120, 20, 43, 14},
             {126, "Button", kButton, "Open file...", 200, 20, 63, 14},
             {127, "Button", kButton, "Write file", 295, 20, 63, 14},
             {141, "Button", kGroupBox, "ALTERA", 95, 55, 285, 115},
             {-1, "Button", kGroupBox, "Serial number", 110, 65, 260, 30},
             {128, "Edit", kEdit | ES_NUMBER, "", 120, 75, 63, 14},
             {129, "Button", kButton, "Write", 295, 75, 63, 14},
             {-1, "Button", kGroupBox, "Firmware version / date / file name", 110, 98, 260, 30},
             {130, "Edit", kReadOnly, "", 120, 108, 25, 14},
             {131, "Edit", kReadOnly, "", 170, 108, 50, 14},
             {132, "Edit", kReadOnly, "", 247, 108, 110, 14},
             {-1, "Button", kGroupBox, "Update firmware", 110, 133, 260, 30},
             {133, "Button", kButton, "Save to file...", 120, 143, 63, 14},
             {134, "Button", kButton, "Open file...", 205, 143, 63, 14},
             {135, "Button", kButton, "Write file", 295, 143, 63, 14},
             {139, "Edit", kReadOnly, "", 2, 172, 378, 12},
         });
}

// A caption without a system menu: no close box.
TEST(UpdaterResources, ProgressWindow) {
  DialogTemplate t = dialog(IDD_PROGRESS);
  // DS_SHELLFONT is DS_SETFONT together with DS_FIXEDSYS, the pair that goes with the "MS Shell
  // Dlg" typeface below; the main window has DS_SETFONT alone.
  EXPECT_EQ(t.style, std::uint32_t(DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION));
  EXPECT_EQ(t.style & WS_SYSMENU, 0u);
  EXPECT_EQ(t.cx, 150);
  EXPECT_EQ(t.cy, 40);
  EXPECT_TRUE(t.has_font);
  EXPECT_EQ(t.typeface, "MS Shell Dlg");
  EXPECT_EQ(t.point_size, 8);
  expect_controls(t,
                  {
                      {137, "Static", kChild | WS_GROUP | SS_LEFT, "Please wait...", 15, 5, 46, 8},
                      {138, "msctls_progress32", kChild | WS_BORDER, "", 15, 15, 120, 10},
                  });
}

TEST(UpdaterResources, Icon) {
  std::vector<Resource> all = embedded();
  // An icon is stored in two layers: the group lists sizes with ids, and each id leads to an image
  // resource of its own. The loop follows that link, so a directory entry that disagrees with its
  // image is caught.
  const Resource* group = find_resource(all, kResourceGroupIcon, ordinal(IDI_K718_FWU));
  ASSERT_NE(group, nullptr);
  std::vector<IconDirectoryEntry> entries;
  std::string error;
  ASSERT_TRUE(read_icon_group(group->data.data(), group->data.size(), &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  // Directory order, the larger image first. The check for exactly two entries keeps the index
  // into this array in range.
  int sizes[2] = {32, 16};
  for (std::size_t i = 0; i < entries.size(); i++) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(entries[i].width, sizes[i]);
    EXPECT_EQ(entries[i].bit_count, 32);
    const Resource* image = find_resource(all, kResourceIcon, ordinal(entries[i].id));
    ASSERT_NE(image, nullptr);
    IconImage icon;
    ASSERT_TRUE(read_icon_image(image->data.data(), image->data.size(), &icon, &error)) << error;
    EXPECT_FALSE(icon.png);
    EXPECT_EQ(icon.width, sizes[i]);
    EXPECT_EQ(icon.height, sizes[i]);
    EXPECT_EQ(icon.bit_count, 32);
  }
  // Nothing but the two windows and the icon.
  int dialogs = 0;
  // Each comparison adds 0 or 1. The test for an ordinal type comes first, so a resource with a
  // named type is not counted.
  for (const Resource& r : all) dialogs += r.type.is_ordinal && r.type.ordinal == kResourceDialog;
  EXPECT_EQ(dialogs, 2);
}

}  // namespace
}  // namespace fwutest
