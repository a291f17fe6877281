// The bounded formatter, counted strings and the case-insensitive comparison.
#include "kernel_fixture.h"

#include <ntstrsafe.h>

using namespace kernel_test;

namespace {

// Copies one unit at a time into char16_t, so results compare with u"" literals even though
// wchar_t is a distinct type. It stops at the first NUL, so the buffer must be terminated.
std::u16string text(const wchar_t* s) {
  std::u16string r;
  while (*s) r += static_cast<char16_t>(*s++);
  return r;
}

TEST(KernelStrings, WidePrintfFormatsTheConversionsDriversUse) {
  wchar_t buf[128];
  struct Case {
    NTSTATUS status;
    const char16_t* want;
  };
  EXPECT_EQ(RtlStringCbPrintfW(buf, sizeof buf, L"\\DosDevices\\718_%d", 7), STATUS_SUCCESS);
  EXPECT_EQ(text(buf), u"\\DosDevices\\718_7");
  EXPECT_EQ(RtlStringCbPrintfW(buf, sizeof buf, L"PHONE_LINE%d_IN_DEV", 0), STATUS_SUCCESS);
  EXPECT_EQ(text(buf), u"PHONE_LINE0_IN_DEV");
  // 4000000000 is above the signed 32-bit maximum, so %u must stay unsigned. The minus flag pads
  // on the right, giving "5" and three spaces.
  RtlStringCchPrintfW(buf, 128, L"%u|%x|%X|%08x|%-4d|%4d|%+d", 4000000000u, 0xabcu, 0xabcu, 0x1fu,
                      5, -5, 3);
  EXPECT_EQ(text(buf), u"4000000000|abc|ABC|0000001f|5   |  -5|+3");
  // The precision, not the width, supplies the zero: 5 becomes "05".
  RtlStringCchPrintfW(buf, 128, L"%2.2d/%2.2d/%d", 5, 11, 2026);
  EXPECT_EQ(text(buf), u"05/11/2026");
  // In a wide format, %s and %ls take wide strings while %S and %hs take narrow ones.
  RtlStringCchPrintfW(buf, 128, L"%s-%ls-%S-%hs-%c-%%", L"wide", L"wide2", "narrow", "n2", L'Z');
  EXPECT_EQ(text(buf), u"wide-wide2-narrow-n2-Z-%");
  RtlStringCchPrintfW(buf, 128, L"%I64u %lld %.3s", 12345678901234ull, -9ll, L"abcdef");
  EXPECT_EQ(text(buf), u"12345678901234 -9 abc");
}

TEST(KernelStrings, PrintfTruncatesWithTerminatorAndRefusesEmptyBuffers) {
  wchar_t buf[8];
  std::fill(buf, buf + 8, L'#');
  // The whole text, "718_12_abcdef", has 13 characters; eight slots keep seven and the NUL.
  EXPECT_EQ(RtlStringCchPrintfW(buf, 8, L"718_%d_abcdef", 12), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(text(buf), u"718_12_");
  EXPECT_EQ(RtlStringCbPrintfW(buf, 0, L"x"), STATUS_INVALID_PARAMETER);
  // exactly fitting: 7 characters and the NUL
  EXPECT_EQ(RtlStringCchPrintfW(buf, 8, L"%s", L"1234567"), STATUS_SUCCESS);
  EXPECT_EQ(RtlStringCchPrintfW(buf, 8, L"%s", L"12345678"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(text(buf), u"1234567");
  // a byte count that is not a whole number of characters keeps to the whole ones
  EXPECT_EQ(RtlStringCbPrintfW(buf, 5, L"abc"), STATUS_BUFFER_OVERFLOW);
  // Five bytes hold two whole 2-byte characters: the 'a' and the NUL.
  EXPECT_EQ(text(buf), u"a");
  char narrow[6];
  // "ab=123" needs seven bytes with its NUL, so the last digit is lost.
  EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof narrow, "%s=%d", "ab", 123), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(narrow, "ab=12");
}

TEST(KernelStrings, WcsicmpIgnoresCaseAndOrdersLikeLowerCase) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int sign;
  } cases[] = {
      {L"TALVEKA_CFG", L"talveka_cfg", 0},
      {L"Phone_Line3_In_Dev", L"PHONE_LINE3_IN_DEV", 0},
      {L"PHONE_LINE3_IN_DEV", L"PHONE_LINE3_IN_DEVX", -1},
      {L"b", L"A", 1},
      {L"_", L"a", -1},  // '_' (0x5F) sorts before the lower-case letters
      {L"\u00e9t\u00e9", L"\u00c9T\u00c9", 0},
      {L"\u0434", L"\u0414", 0},
      {L"", L"", 0},
      {L"a", L"", 1},
  };
  for (auto& c : cases) {
    int r = _wcsicmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because only its sign is compared.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << "case " << (&c - cases);
  }
  // The first eight characters, "TALVEKA_", match; the difference begins at the ninth.
  EXPECT_EQ(_wcsnicmp(L"TALVEKA_CFG", L"talveka_xyz", 8), 0);
}

TEST(KernelStrings, CountedStringsCountBytesWithoutTheTerminator) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, L"\\DosDevices\\718_0");
  // The path has 17 characters of two bytes each; only MaximumLength counts the terminator.
  EXPECT_EQ(u.Length, 17 * 2);
  EXPECT_EQ(u.MaximumLength, 18 * 2);
  RtlInitUnicodeString(&u, nullptr);
  EXPECT_EQ(u.Length, 0);
  EXPECT_EQ(u.Buffer, nullptr);
  UNICODE_STRING a, b;
  RtlInitUnicodeString(&a, L"\\Device\\X");
  RtlInitUnicodeString(&b, L"\\DEVICE\\x");
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  const UCHAR x[] = {1, 2, 3, 4}, y[] = {1, 2, 9, 4};
  // The result is the length of the matching prefix: the third bytes differ, and the equal fourth
  // ones do not count.
  EXPECT_EQ(RtlCompareMemory(x, y, 4), 2u);
}

}  // namespace
