// The .res that windres makes of test_app.rc, read back as the dialog manager reads it: the
// entries, the templates with every field the script gives, the icons, and dialog units.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/resources.h"
#include "test_app.h"

// Checks the resource reader against real compiled bytes linked into the test as an array.
// embedded() parses the array into a list of entries, dialog() picks one entry and decodes it, and
// the tests compare the decoded fields with literal values. The truncation tests feed prefixes of
// the same bytes to the parsers, which must fail with a message or return only complete data. Each
// test parses its own copy, so the tests can run in whatever order.
extern "C" const unsigned char k718_resource_section[];
extern "C" const std::size_t k718_resource_section_size;

using namespace sim::win32;

namespace {

// Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
// After a failed read the caller still gets whatever is in the list, so its own checks fail too.
std::vector<Resource> embedded() {
  std::vector<Resource> out;
  std::string error;
  EXPECT_TRUE(read_resource_file(k718_resource_section, k718_resource_section_size, &out, &error))
      << error;
  return out;
}

// Leaves is_ordinal at its default, which has to be true for lookups by number to match.
ResourceId ordinal(std::uint16_t n) {
  ResourceId id;
  id.ordinal = n;
  return id;
}

ResourceId named(const char* name) {
  ResourceId id;
  id.is_ordinal = false;
  id.name = name;
  return id;
}

// A missing entry records a failure and yields a default template, so callers must assert the item
// count before they index items. The found entry is used only inside the call, which lets callers
// pass the temporary from embedded().
DialogTemplate dialog(const std::vector<Resource>& all, const ResourceId& name) {
  const Resource* r = find_resource(all, kResourceDialog, name);
  EXPECT_NE(r, nullptr);
  DialogTemplate t;
  std::string error;
  if (r) {
    EXPECT_TRUE(read_dialog_template(r->data.data(), r->data.size(), &t, &error)) << error;
  }
  return t;
}

TEST(ResourceFile, HoldsEveryEntryOfTheScript) {
  const std::vector<Resource> all = embedded();
  // Two icon images, their group, and five dialogs.
  int icons = 0, groups = 0, dialogs = 0;
  for (const Resource& r : all) {
    // The ordinal tallied below means something only for a type given by number, so a named type
    // ends the test here.
    ASSERT_TRUE(r.type.is_ordinal);
    icons += r.type.ordinal == kResourceIcon;
    groups += r.type.ordinal == kResourceGroupIcon;
    dialogs += r.type.ordinal == kResourceDialog;
  }
  EXPECT_EQ(icons, 2);
  EXPECT_EQ(groups, 1);
  EXPECT_EQ(dialogs, 5);
  EXPECT_NE(find_resource(all, kResourceGroupIcon, ordinal(IDI_TEST_APP)), nullptr);
  EXPECT_NE(find_resource(all, kResourceDialog, ordinal(IDD_FORM)), nullptr);
  // A string name is stored in capitals by the resource compiler and found in any case.
  EXPECT_NE(find_resource(all, kResourceDialog, named("named")), nullptr);
  EXPECT_NE(find_resource(all, kResourceDialog, named("NAMED")), nullptr);
  EXPECT_EQ(find_resource(all, kResourceDialog, ordinal(999)), nullptr);
  // The number exists, but as a dialog: a lookup has to match type and name together.
  EXPECT_EQ(find_resource(all, kResourceIcon, ordinal(IDD_FORM)), nullptr) << "types differ";
}

TEST(ResourceFile, RejectsWhatIsNotAResourceFile) {
  std::vector<Resource> out;
  std::string error;
  // The 28 bytes not listed are zero. The array is as long as the empty 32-byte entry that opens a
  // .res file, so its length alone does not give it away.
  const unsigned char not_res[32] = {1, 2, 3, 4};
  EXPECT_FALSE(read_resource_file(not_res, sizeof not_res, &out, &error));
  EXPECT_FALSE(error.empty());
  // Zero length must be an error, not a successful read of no entries.
  EXPECT_FALSE(read_resource_file(not_res, 0, &out, &error));
  // A cut through a real file either fails or gives the entries before the cut, unchanged:
  // never an entry made of what was cut off.
  const std::vector<Resource> full = embedded();
  std::size_t whole = 0;
  for (std::size_t cut = 1; cut < k718_resource_section_size; ++cut) {
    std::vector<std::uint8_t> prefix(k718_resource_section, k718_resource_section + cut);
    // The same list is reused for each cut, so the reader has to replace its contents. Entries
    // appended to those of an earlier cut would break the comparison with the full list.
    if (!read_resource_file(prefix.data(), prefix.size(), &out, &error)) continue;
    ++whole;
    // Fatal, because the loop below indexes the full list with positions from this one.
    ASSERT_LE(out.size(), full.size()) << "cut at " << cut;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].type, full[i].type);
      EXPECT_EQ(out[i].name, full[i].name);
      EXPECT_EQ(out[i].data, full[i].data) << "cut at " << cut << ", entry " << i;
    }
  }
  // With the eight entries counted in the first test, the proper prefixes that end on a boundary
  // hold 0 to 7 entries, which makes eight. The bound is a minimum, so it also allows cuts that
  // fall in padding.
  EXPECT_GE(whole, full.size()) << "each entry boundary is a well-formed file";
}

struct ItemCase {
  int id;
  const char* cls;  // the predefined class's name for an ordinal, else the name in the script
  bool ordinal_class;
  DWORD style;
  const char* title;
  short x, y, cx, cy;
};

TEST(DialogTemplate, ExtendedTemplateHoldsWhatTheScriptSays) {
  const DialogTemplate t = dialog(embedded(), ordinal(IDD_FORM));
  EXPECT_TRUE(t.extended);
  // The whole value is compared, so an extra bit fails as surely as a missing one. These flags
  // combine to 0x80CA00C0.
  EXPECT_EQ(t.style, static_cast<std::uint32_t>(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION |
                                                WS_SYSMENU | WS_MINIMIZEBOX));
  EXPECT_EQ(t.ex_style, static_cast<std::uint32_t>(WS_EX_CONTEXTHELP));
  // The leading space belongs to the title and must not be trimmed.
  EXPECT_EQ(t.title, " A form");
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{10, 20, 200, 120}));
  // A template carries font fields only when DS_SETFONT is set; weight, italic and charset exist
  // only in the extended form.
  EXPECT_TRUE(t.has_font);
  EXPECT_EQ(t.typeface, "MS Sans Serif");
  EXPECT_EQ(t.point_size, 8);
  EXPECT_EQ(t.weight, 700);
  EXPECT_TRUE(t.italic);
  EXPECT_EQ(t.charset, 0xCC);
  // An absent menu or class reads as ordinal 0, not as an empty name.
  EXPECT_TRUE(t.menu.is_ordinal && t.menu.ordinal == 0);
  EXPECT_TRUE(t.window_class.is_ordinal && t.window_class.ordinal == 0);

  // Statements add their default styles and every control is a visible child.
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
  // Rows stand in template order because the loop pairs them with items by index. Styles are
  // complete values: BS_PUSHBUTTON is 0, so the "Go" button has 0x40000000 + 0x10000000 + 0x10000
  // = 0x50010000.
  const ItemCase expected[] = {
      {IDC_GROUP, "Button", true, kChild | BS_GROUPBOX, "Group", 2, 2, 196, 62},
      {IDC_TREE, "SYSTREEVIEW32", false,
       kChild | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_BORDER |
           WS_TABSTOP,
       "", 7, 10, 80, 48},
      {IDC_NAME, "Edit", true, kChild | ES_LEFT | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, "", 100,
       10, 60, 14},
      {IDC_NUMBER, "Edit", true, kChild | WS_BORDER | WS_TABSTOP | ES_CENTER | ES_NUMBER, "", 100,
       28, 60, 14},
      {IDC_READONLY, "Edit", true, kChild | WS_BORDER | WS_TABSTOP | ES_READONLY, "", 100, 46, 60,
       14},
      {IDC_GO, "Button", true, kChild | BS_PUSHBUTTON | WS_TABSTOP, "Go", 7, 70, 50, 14},
      {IDCANCEL, "Button", true, kChild | BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 60, 70, 50, 14},
      {IDC_BAR, "MSCTLS_PROGRESS32", false, kChild | WS_BORDER, "", 7, 90, 186, 10},
      {IDC_LABEL, "Static", true, kChild | SS_LEFT | WS_GROUP, "Label", 7, 104, 60, 8},
  };
  ASSERT_EQ(t.items.size(), std::size(expected));
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    const DialogItemTemplate& item = t.items[i];
    const ItemCase& e = expected[i];
    SCOPED_TRACE("item " + std::to_string(e.id));
    EXPECT_EQ(static_cast<int>(item.id), e.id);
    EXPECT_EQ(item.window_class.is_ordinal, e.ordinal_class);
    // Both kinds of class become text for one comparison. The is_ordinal check above is still
    // needed, since a class spelled out as "Button" would give the same text.
    const std::string cls = item.window_class.is_ordinal
                                ? predefined_class_name(item.window_class.ordinal)
                                : item.window_class.name;
    EXPECT_EQ(cls, e.cls);
    EXPECT_EQ(item.style, e.style);
    EXPECT_EQ(item.ex_style, 0u);
    // Even an empty title must come back as a string, unlike the absent menu, which is ordinal 0.
    EXPECT_FALSE(item.title.is_ordinal);
    EXPECT_EQ(item.title.name, e.title);
    EXPECT_EQ((std::vector<int>{item.x, item.y, item.cx, item.cy}),
              (std::vector<int>{e.x, e.y, e.cx, e.cy}));
    EXPECT_TRUE(item.creation_data.empty());
  }
}

TEST(DialogTemplate, ShellFontAndNoSystemMenu) {
  const DialogTemplate t = dialog(embedded(), ordinal(IDD_PLAIN));
  // DS_SHELLFONT is two bits, DS_SETFONT (0x40) and DS_FIXEDSYS (0x08). Testing for nonzero would
  // pass with just one of them, so the masked value is compared with 0x48.
  EXPECT_EQ(t.style & DS_SHELLFONT, static_cast<DWORD>(DS_SHELLFONT));
  EXPECT_EQ(t.style & WS_SYSMENU, 0u);
  EXPECT_EQ(t.typeface, "MS Shell Dlg");
  EXPECT_EQ(t.title, "");
  ASSERT_EQ(t.items.size(), 1u);
  EXPECT_EQ(t.items[0].title.name, "Please wait...");
}

TEST(DialogTemplate, OlderTemplateForm) {
  const DialogTemplate t = dialog(embedded(), ordinal(IDD_OLD));
  EXPECT_FALSE(t.extended);
  EXPECT_EQ(t.title, "Old");
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{5, 6, 100, 50}));
  EXPECT_EQ(t.typeface, "MS Sans Serif");
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].id, static_cast<std::uint32_t>(IDOK));
  // The button kind is a number in the low four bits, not a flag, so the mask must remove the
  // window styles before the comparison.
  EXPECT_EQ(t.items[0].style & BS_TYPEMASK, static_cast<DWORD>(BS_DEFPUSHBUTTON));
  EXPECT_EQ(t.items[1].id, static_cast<std::uint32_t>(IDC_OLD_OTHER));
  EXPECT_EQ(t.items[1].title.name, "Other");
}

TEST(DialogTemplate, EveryTruncationIsReportedNeverReadPast) {
  const std::vector<Resource> all = embedded();
  for (std::uint16_t id : {IDD_FORM, IDD_OLD}) {
    const Resource* r = find_resource(all, kResourceDialog, ordinal(id));
    ASSERT_NE(r, nullptr);
    // Each prefix lives in a buffer of exactly its length, so a read past it is caught by the
    // sanitizers as well.
    for (std::size_t cut = 0; cut < r->data.size(); ++cut) {
      // At cut 0 the vector is empty and data() may be null, so the reader has to check the length
      // before it touches the bytes.
      std::vector<std::uint8_t> prefix(r->data.begin(), r->data.begin() + cut);
      DialogTemplate t;
      std::string error;
      const bool ok = read_dialog_template(prefix.data(), prefix.size(), &t, &error);
      // The last item's trailing creation-data word may be followed by padding only.
      if (ok) {
        // A prefix that is accepted must still hold the full number of items; a shorter list would
        // mean that a cut went unreported.
        EXPECT_EQ(t.items.size(), id == IDD_FORM ? 9u : 2u) << "cut at " << cut;
      } else {
        EXPECT_FALSE(error.empty()) << "cut at " << cut;
      }
    }
  }
}

TEST(Icons, GroupListsBothImagesAndEachImageReads) {
  const std::vector<Resource> all = embedded();
  const Resource* g = find_resource(all, kResourceGroupIcon, ordinal(IDI_TEST_APP));
  ASSERT_NE(g, nullptr);
  std::vector<IconDirectoryEntry> entries;
  std::string error;
  ASSERT_TRUE(read_icon_group(g->data.data(), g->data.size(), &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].width, 16);
  EXPECT_EQ(entries[0].bit_count, 32);
  EXPECT_EQ(entries[1].width, 32);
  EXPECT_EQ(entries[1].bit_count, 4);
  EXPECT_EQ(entries[1].color_count, 16);
  for (const IconDirectoryEntry& e : entries) {
    // The id in a group entry is the ordinal of the separate icon resource that holds the pixels.
    const Resource* image = find_resource(all, kResourceIcon, ordinal(e.id));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->data.size(), e.bytes);
    IconImage icon;
    ASSERT_TRUE(read_icon_image(image->data.data(), image->data.size(), &icon, &error)) << error;
    EXPECT_FALSE(icon.png);
    EXPECT_EQ(icon.width, e.width);
    // An icon's bitmap header counts colour rows and mask rows together: 16 visible rows are
    // stored as 32.
    EXPECT_EQ(icon.height, e.height) << "the header's doubled height is halved";
    EXPECT_EQ(icon.bit_count, e.bit_count);
  }
}

struct UnitCase {
  int units;
  int x_pixels;  // at base units 6 by 13
  int y_pixels;
};

TEST(DialogUnits, ConvertWithFixedBaseUnitsRoundingAsMulDiv) {
  const BaseUnits sans = dialog_base_units(true, "MS Sans Serif", 8);
  // The lower-case name must find the same font, so the lookup has to ignore case.
  const BaseUnits shell = dialog_base_units(true, "ms shell dlg", 8);
  EXPECT_EQ(sans.x, 6);
  EXPECT_EQ(sans.y, 13);
  EXPECT_EQ(shell.x, sans.x);
  EXPECT_EQ(shell.y, sans.y);
  const BaseUnits system = dialog_base_units(false, "", 0);
  EXPECT_EQ(system.x, 8);
  EXPECT_EQ(system.y, 16);
  // Horizontal pixels are units * 6 / 4 and vertical ones units * 13 / 8, rounded to nearest with
  // halves away from zero. For 75 units, 112.5 gives 113 and 121.875 gives 122; for -4 units, -6.5
  // gives -7.
  const UnitCase cases[] = {
      {0, 0, 0},      {1, 2, 2},       {2, 3, 3},       {4, 6, 7},       {8, 12, 13},  {14, 21, 23},
      {75, 113, 122}, {156, 234, 254}, {190, 285, 309}, {390, 585, 634}, {-2, -3, -3}, {-4, -6, -7},
  };
  for (const UnitCase& c : cases) {
    EXPECT_EQ(dialog_units_to_pixels_x(c.units, sans), c.x_pixels) << c.units << " units";
    EXPECT_EQ(dialog_units_to_pixels_y(c.units, sans), c.y_pixels) << c.units << " units";
  }
}

}  // namespace
