// Counted strings, case-insensitive comparison, the bounded formatter behind the
// RtlString* routines, interlocked operations and conversions used inside the stand-in.
//
// This unit is compiled with -fshort-wchar like every unit that includes <wdm.h>, so it never
// calls the C library's wide-character functions: their wchar_t is 32-bit.
#include <ntstrsafe.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kernel_impl.h"

namespace sim::kernel {

// Decodes UTF-8: the lead byte gives the sequence length n and the first bits, and each following
// byte adds six more. For E2 82 AC, n is 3 and cp goes from 2 to 0x82 to 0x20AC.
std::u16string to_u16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int n;
    if (c < 0x80)
      cp = c, n = 1;
    else if ((c >> 5) == 6)
      cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14)
      cp = c & 0x0F, n = 3;
    else
      cp = c & 0x07, n = 4;
    // The test against s.size() keeps a sequence cut off by the end of the input from reading past
    // it.
    for (int j = 1; j < n && i + j < s.size(); ++j)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair. 0x1F600 becomes 0xF600 here, whose upper
      // bits give 0xD83D and lower ten bits 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Joins a surrogate pair, the reverse of the split in to_u16: 0xD83D 0xDE00 gives 0x1F600. The
    // extra increment skips the second unit, and the size test keeps s[i + 1] inside the string.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // Two bytes carry five and six bits: 0xE9 becomes C3 A9. The longer forms below add six bits
      // for each further byte.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Upper case of one UTF-16 unit: ASCII, Latin-1, Latin Extended-A pairs, Greek and Cyrillic,
// the ranges a device or file name plausibly uses.
static char16_t up(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // 0xF7 is the division sign, which sits among the letters but has no upper case.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
  // The upper case of this letter lies outside Latin-1, so the fixed distance of 32 does not
  // apply.
  if (c == 0xFF) return 0x178;
  // The excluded characters have no partner next to them in the block. They match none of the
  // later ranges either and come back unchanged.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Upper and lower case alternate here, but which one is even depends on the stretch. In most
    // of the block the upper case is even, so 0x101 gives 0x100; in these two stretches it is odd,
    // so 0x13A gives 0x139.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 0) : (c % 2 == 1)) return static_cast<char16_t>(c - 1);
    return c;
  }
  // 0x3C2 is the final sigma; subtracting 32 would give 0x3A2, which is not a character.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  // These letters lie 0x50 above their capitals: 0x451 gives 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  return c;
}

// Maps unit by unit, so the length never changes and surrogates pass through as they are.
std::u16string upcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = up(c);
  return out;
}

// Copies the text by its Length, which counts bytes, so no terminating NUL is needed. A null
// string or null Buffer gives an empty result.
std::u16string from_unicode(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / 2);
}

namespace {

std::size_t wide_length(const wchar_t* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// A bounded output of CharT: keeps what fits (leaving room for the NUL) and notes truncation.
template <typename CharT>
struct Sink {
  CharT* dest;
  std::size_t capacity;  // characters including the NUL
  // With a capacity of at least 1, used stays below capacity, so bounded_print can write the NUL
  // at dest[used].
  std::size_t used = 0;
  bool truncated = false;
  // With capacity 4, three characters are stored and the fourth sets truncated. From then on the
  // test keeps failing, so nothing later slips in after a gap.
  void put(char32_t c) {
    if (used + 1 < capacity)
      dest[used++] = static_cast<CharT>(c);
    else
      truncated = true;
  }
};

// Width is a minimum: a longer body is written whole, and any precision was applied before this
// call. Padding on the right is always spaces, since zeros after a number would change its value.
template <typename CharT>
void put_padded(Sink<CharT>& out, const std::u16string& body, int width, bool left, char pad) {
  int n = static_cast<int>(body.size());
  if (!left && pad == ' ')
    for (int i = n; i < width; ++i) out.put(' ');
  for (char16_t c : body) out.put(c);
  if (left)
    for (int i = n; i < width; ++i) out.put(' ');
}

// Walks the format once, reading flags, width, precision, size and conversion in that order. Each
// conversion builds its text in body as UTF-16, whatever CharT is, and put_padded sends it to the
// sink. A full sink does not stop the walk. Each va_arg must name the type the caller passed after
// promotion, or the arguments that follow are read wrongly.
template <typename CharT>
void format(Sink<CharT>& out, const CharT* fmt, va_list ap) {
  constexpr bool wide = sizeof(CharT) == 2;
  for (const CharT* p = fmt; *p != 0; ++p) {
    if (*p != '%') {
      // For narrow text a negative char widens here, such as 0xE9 to 0xFFE9, and the sink's cast
      // back to CharT restores the byte.
      out.put(static_cast<char16_t>(*p));
      continue;
    }
    ++p;
    if (*p == '%') {
      out.put('%');
      continue;
    }
    bool left = false, plus = false, space = false, zero = false, alt = false;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%08x" sets
    // zero and then reads a width of 8.
    for (;; ++p) {
      if (*p == '-')
        left = true;
      else if (*p == '+')
        plus = true;
      else if (*p == ' ')
        space = true;
      else if (*p == '0')
        zero = true;
      else if (*p == '#')
        alt = true;
      else
        break;
    }
    int width = 0;
    if (*p == '*') {
      width = va_arg(ap, int);
      // A negative width argument means left alignment: -6 acts like the flag '-' with width 6.
      if (width < 0) left = true, width = -width;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    // -1 stands for no precision, while a lone '.' means 0. A negative value from '*' also counts
    // as none, because the later tests only ask for below, equal to or above zero.
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
    }
    enum { kInt, kShort, kChar, kLong64, kSize } size = kInt;
    // These are the defaults for %s and %S. %s follows the width of the format string and %S takes
    // the opposite one.
    bool narrow_str = !wide, wide_str = wide;
    bool explicit_narrow = false, explicit_wide = false;
    if (*p == 'h') {
      ++p;
      if (*p == 'h')
        size = kChar, ++p;
      else
        size = kShort;
      // h does double duty: it narrows integers to short or char, and it makes %hs a narrow string
      // even in a wide format.
      explicit_narrow = true;
    } else if (*p == 'l') {
      ++p;
      // A single l leaves size at kInt, since a Windows long has 32 bits. Only ll reads a 64-bit
      // argument.
      if (*p == 'l') size = kLong64, ++p;
      explicit_wide = true;
    } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
      size = kLong64, p += 3;
    } else if (*p == 'z' || *p == 'I') {
      size = kSize, ++p;
    } else if (*p == 'w') {
      explicit_wide = true, ++p;
    }
    CharT conv = *p;
    // The format ended inside a specification. Leaving the loop here keeps its ++p from stepping
    // past the terminating NUL.
    if (conv == 0) break;
    std::u16string body;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v = size == kLong64 || size == kSize ? va_arg(ap, long long) : va_arg(ap, int);
        // Short and char arguments arrive promoted to int, so the cast drops the upper bits:
        // 0x1FFFF with %hd prints -1.
        if (size == kShort) v = static_cast<short>(v);
        if (size == kChar) v = static_cast<signed char>(v);
        // The magnitude is computed unsigned, because negating the smallest long long as a signed
        // value would overflow.
        unsigned long long m =
            v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        std::u16string digits;
        do {
          digits.insert(digits.begin(), static_cast<char16_t>('0' + m % 10));
          m /= 10;
        } while (m);
        // Precision is the least number of digits: 7 with "%.3d" gives 007, and a zero with
        // precision 0 prints no digits at all.
        if (precision == 0 && v == 0) digits.clear();
        while (precision > 0 && static_cast<int>(digits.size()) < precision)
          digits.insert(digits.begin(), u'0');
        std::u16string sign = v < 0 ? u"-" : plus ? u"+" : space ? u" " : u"";
        // Zeros go between sign and digits, so they must be added before the two are joined: -42
        // with "%06d" gives -00042. Left alignment or a precision turns this off.
        if (zero && !left && precision < 0)
          while (static_cast<int>(sign.size() + digits.size()) < width)
            digits.insert(digits.begin(), u'0');
        body = sign + digits;
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned long long v = size == kLong64 || size == kSize ? va_arg(ap, unsigned long long)
                                                                : va_arg(ap, unsigned);
        // As with the signed conversions, the cast drops promoted bits: -1 passed to %hx prints
        // ffff.
        if (size == kShort) v = static_cast<unsigned short>(v);
        if (size == kChar) v = static_cast<unsigned char>(v);
        unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::u16string digits;
        unsigned long long m = v;
        do {
          digits.insert(digits.begin(), static_cast<char16_t>(set[m % base]));
          m /= base;
        } while (m);
        if (precision == 0 && v == 0) digits.clear();
        while (precision > 0 && static_cast<int>(digits.size()) < precision)
          digits.insert(digits.begin(), u'0');
        // The prefix is left off for zero and counts towards the width: 255 with "%#06x" gives
        // 0x00ff.
        std::u16string prefix = (alt && v != 0 && base == 16) ? (conv == 'X' ? u"0X" : u"0x") : u"";
        if (zero && !left && precision < 0)
          while (static_cast<int>(prefix.size() + digits.size()) < width)
            digits.insert(digits.begin(), u'0');
        body = prefix + digits;
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<unsigned long long>(va_arg(ap, void*));
        char buf[24];
        // Pointers are printed as 16 upper-case digits without a prefix, whatever the precision.
        std::snprintf(buf, sizeof buf, "%016llX", v);
        body = to_u16(buf);
        break;
      }
      case 'c':
      case 'C': {
        // Both char and wchar_t arrive as int, so one read serves narrow and wide characters.
        int c = va_arg(ap, int);
        body = std::u16string(1, static_cast<char16_t>(c & 0xFFFF));
        break;
      }
      case 's':
      case 'S':
      case 'Z': {
        bool as_wide;
        // %Z takes a pointer to a counted string, not to characters. It pads with spaces itself,
        // and its continue skips the shared put_padded call at the end of the loop, which would
        // print the body twice.
        if (conv == 'Z') {
          auto* u = va_arg(ap, PUNICODE_STRING);
          body = from_unicode(u);
          if (precision >= 0 && static_cast<int>(body.size()) > precision) body.resize(precision);
          put_padded(out, body, width, left, ' ');
          continue;
        }
        // A size prefix outranks the letter: %hs is narrow and %ws or %ls wide in both kinds of
        // format. Choosing wrongly would read the argument with the wrong character size.
        if (explicit_narrow)
          as_wide = false;
        else if (explicit_wide)
          as_wide = true;
        else
          as_wide = (conv == 's') ? wide_str : narrow_str;
        if (as_wide) {
          auto* s = va_arg(ap, const wchar_t*);
          if (s == nullptr) s = L"(null)";
          std::size_t n = wide_length(s);
          if (precision >= 0 && n > static_cast<std::size_t>(precision)) n = precision;
          body.assign(reinterpret_cast<const char16_t*>(s), n);
        } else {
          auto* s = va_arg(ap, const char*);
          if (s == nullptr) s = "(null)";
          std::size_t n = 0;
          while (s[n] != 0 && (precision < 0 || n < static_cast<std::size_t>(precision))) ++n;
          // Each byte becomes one unit without UTF-8 decoding. The unsigned cast keeps 0xE9 from
          // turning into 0xFFE9.
          for (std::size_t i = 0; i < n; ++i) body += static_cast<unsigned char>(s[i]);
        }
        break;
      }
      default:
        // Unknown conversion: print it as it stands.
        body = u"%";
        body += static_cast<char16_t>(conv);
        break;
    }
    put_padded(out, body, width, left, zero && !left ? '0' : ' ');
  }
}

// Shared core of the RtlString printf routines; cch counts characters including the NUL. Text that
// does not fit is still left in dest, cut and terminated, next to the overflow status: "abcdef"
// with cch 4 leaves "abc".
template <typename CharT>
NTSTATUS bounded_print(CharT* dest, std::size_t cch, const CharT* fmt, va_list ap) {
  if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  if (fmt == nullptr) {
    // dest has passed its checks by now, so it can be made an empty string before the failure is
    // returned.
    dest[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  Sink<CharT> out{dest, cch};
  format(out, fmt, ap);
  dest[out.used] = 0;
  return out.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

}  // namespace sim::kernel

using namespace sim::kernel;
using sim::Thread;
using sim::ThreadKind;

extern "C" NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                         NTSTRSAFE_PCWSTR pszFormat, va_list argList) {
  return bounded_print(pszDest, cchDest, pszFormat, argList);
}

extern "C" NTSTATUS RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                        NTSTRSAFE_PCWSTR pszFormat, va_list argList) {
  // Bytes become whole characters, rounded down: 9 bytes hold 4. A size of 1 becomes 0 and is
  // rejected by bounded_print.
  return bounded_print(pszDest, cbDest / sizeof(wchar_t), pszFormat, argList);
}

extern "C" NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                       NTSTRSAFE_PCWSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS s = bounded_print(pszDest, cbDest / sizeof(wchar_t), pszFormat, ap);
  va_end(ap);
  return s;
}

extern "C" NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                        NTSTRSAFE_PCWSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS s = bounded_print(pszDest, cchDest, pszFormat, ap);
  va_end(ap);
  return s;
}

extern "C" NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                       NTSTRSAFE_PCSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  // A char is one byte, so the byte count serves directly as the character count.
  NTSTATUS s = bounded_print(pszDest, cbDest, pszFormat, ap);
  va_end(ap);
  return s;
}

extern "C" NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest,
                                        NTSTRSAFE_PCSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  NTSTATUS s = bounded_print(pszDest, cchDest, pszFormat, ap);
  va_end(ap);
  return s;
}

// Copies src to dest from index start on; copying passes 0 and appending passes the length already
// there. start must be below cch, as a NUL is written even when nothing fits, and src must not be
// null.
template <typename CharT>
static NTSTATUS copy_bounded(CharT* dest, std::size_t cch, const CharT* src, std::size_t start) {
  if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  std::size_t i = start;
  for (std::size_t j = 0; src[j] != 0; ++j) {
    // One place is kept for the NUL. With cch 4 and "abcd", i reaches 3 at the 'd', so dest ends
    // as "abc" with the overflow status.
    if (i + 1 >= cch) {
      dest[i] = 0;
      return STATUS_BUFFER_OVERFLOW;
    }
    dest[i++] = src[j];
  }
  dest[i] = 0;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                      NTSTRSAFE_PCWSTR pszSrc) {
  return copy_bounded(pszDest, cchDest, pszSrc, 0);
}

extern "C" NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                     NTSTRSAFE_PCWSTR pszSrc) {
  return copy_bounded(pszDest, cbDest / 2, pszSrc, 0);
}

extern "C" NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                     NTSTRSAFE_PCSTR pszSrc) {
  return copy_bounded(pszDest, cbDest, pszSrc, 0);
}

extern "C" NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest,
                                     NTSTRSAFE_PCWSTR pszSrc) {
  if (pszDest == nullptr || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
    return STATUS_INVALID_PARAMETER;
  std::size_t n = 0;
  while (n < cchDest && pszDest[n] != 0) ++n;
  // No NUL within the given size means dest holds no valid string. Rejecting it also guarantees
  // that n is below cchDest, which copy_bounded relies on.
  if (n == cchDest) return STATUS_INVALID_PARAMETER;
  return copy_bounded(pszDest, cchDest, pszSrc, n);
}

extern "C" NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest,
                                    NTSTRSAFE_PCWSTR pszSrc) {
  return RtlStringCchCatW(pszDest, cbDest / 2, pszSrc);
}

// cchMax includes the NUL: "abc" has length 3 with cchMax 4, but fails with cchMax 3. A limit of 0
// fails without reading psz. On failure the reported length is 0.
extern "C" NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength) {
  if (psz == nullptr || cchMax > NTSTRSAFE_MAX_CCH) {
    if (pcchLength) *pcchLength = 0;
    return STATUS_INVALID_PARAMETER;
  }
  std::size_t n = 0;
  while (n < cchMax && psz[n] != 0) ++n;
  if (n == cchMax) {
    if (pcchLength) *pcchLength = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (pcchLength) *pcchLength = n;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength) {
  std::size_t n = 0;
  // n receives characters and is doubled to bytes for the caller. It is 0 after a failure, so the
  // caller then gets 0 as well.
  NTSTATUS s = RtlStringCchLengthW(psz, cbMax / 2, &n);
  if (pcbLength) *pcbLength = n * 2;
  return s;
}

extern "C" NTSTATUS RtlStringCchLengthA(NTSTRSAFE_PCSTR psz, size_t cchMax, size_t* pcchLength) {
  if (psz == nullptr || cchMax > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  std::size_t n = 0;
  while (n < cchMax && psz[n] != 0) ++n;
  if (n == cchMax) return STATUS_INVALID_PARAMETER;
  if (pcchLength) *pcchLength = n;
  return STATUS_SUCCESS;
}

// Nothing is copied: the result points into SourceString, which must outlive it and, despite the
// cast, may be constant.
extern "C" VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  std::size_t n = wide_length(SourceString);
  // Both lengths are 16-bit byte counts. 32766 characters give a MaximumLength of 65534; one more
  // would give 65536, which wraps to 0.
  if (n > 32766) n = 32766;
  DestinationString->Length = static_cast<USHORT>(n * 2);
  DestinationString->MaximumLength = static_cast<USHORT>(n * 2 + 2);
}

// Buffer must come from the pool, so a string set by RtlInitUnicodeString from a literal does not
// belong here. The fields are cleared afterwards, so a second call frees nothing.
extern "C" VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer != nullptr) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

extern "C" VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                     PCUNICODE_STRING SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  // A longer source is cut to the room available, and no status reports it. Both values are in
  // bytes.
  USHORT n = std::min(SourceString->Length, DestinationString->MaximumLength);
  std::memcpy(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  // The NUL is added only when it fits: with MaximumLength 6, a 4-byte source gets one and a
  // 6-byte source does not. Readers must go by Length.
  if (n + 2 <= DestinationString->MaximumLength) DestinationString->Buffer[n / 2] = 0;
}

// Compares unit by unit without regard to locale; a string that is the start of the other sorts
// first. Null strings count as empty through from_unicode.
extern "C" LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                        BOOLEAN CaseInSensitive) {
  std::u16string a = from_unicode(String1), b = from_unicode(String2);
  if (CaseInSensitive) a = upcase(a), b = upcase(b);
  return a < b ? -1 : a > b ? 1 : 0;
}

extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                         BOOLEAN CaseInSensitive) {
  return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// The result is the number of equal leading bytes, not an order: Length means the blocks match,
// and 0 that the first byte differs or Length is 0.
extern "C" SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto* a = static_cast<const unsigned char*>(Source1);
  auto* b = static_cast<const unsigned char*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// Windows compares the lower-case forms; for letters with a one-to-one case mapping that
// orders the same as comparing after folding to upper case, except for the few characters
// between 'Z' and 'a' ([ \ ] ^ _ `), which the lower-case comparison puts before letters.
static int lower_fold(char16_t c) {
  char16_t u = up(c);
  // Only A to Z go back to lower case. 'a' then counts as 0x61 and follows '_' at 0x5F, whereas
  // its upper case, 0x41, would come before it.
  if (u >= u'A' && u <= u'Z') return u + 32;
  return u;
}

extern "C" int _wcsicmp(const wchar_t* string1, const wchar_t* string2) {
  for (std::size_t i = 0;; ++i) {
    int a = lower_fold(static_cast<char16_t>(string1[i]));
    int b = lower_fold(static_cast<char16_t>(string2[i]));
    if (a != b) return a < b ? -1 : 1;
    // a equals b at this point, so testing one for NUL covers both. If only one string has ended,
    // the difference was already returned above.
    if (a == 0) return 0;
  }
}

// Stops at count, at the first difference or at a common NUL, whichever comes first. A count of 0
// reports equality without reading either string.
extern "C" int _wcsnicmp(const wchar_t* string1, const wchar_t* string2, size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    int a = lower_fold(static_cast<char16_t>(string1[i]));
    int b = lower_fold(static_cast<char16_t>(string2[i]));
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
  return 0;
}

extern "C" ULONG DbgPrint(PCSTR Format, ...) {
  // The driver writes no log; debug output of drivers is dropped.
  (void)Format;
  return 0;
}

// Another processor may get in just before the atomic step; that is where a caller's
// unlocked check-then-act around it goes wrong.
static void interlocked_point() {
  // Without a current engine there is no other simulated thread to switch to, and the operation
  // runs straight on.
  if (sim::Engine* e = sim::Engine::current()) e->yield();
}

// Returns the new value, unlike InterlockedExchangeAdd, which returns the old one.
extern "C" LONG InterlockedIncrement(LONG volatile* Addend) {
  interlocked_point();
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// The new value is returned, so a caller releasing a reference can test the result for 0 instead
// of reading the counter again.
extern "C" LONG InterlockedDecrement(LONG volatile* Addend) {
  interlocked_point();
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
extern "C" LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  interlocked_point();
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// The value before the addition is returned: 5 plus 3 leaves 8 and returns 5.
extern "C" LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  interlocked_point();
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
extern "C" LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                           LONG Comparand) {
  interlocked_point();
  // On a mismatch the builtin writes the current value into Comparand, and on a match Comparand
  // already equals it. Either way it holds the old value: with 7 stored and 5 expected, 7 stays
  // and is returned.
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}
extern "C" PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  interlocked_point();
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// The swap took place exactly when the result equals the Comparand passed in, so callers must
// compare the two.
extern "C" PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                   PVOID Comparand) {
  interlocked_point();
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}
