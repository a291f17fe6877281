// user32: windows, dialogs, messages, message boxes, timers and system parameters.
//
// Included by <windows.h>, as on Windows. Values are the documented ones; only the "A" (narrow)
// entry points exist, and the names without a suffix map to them as on Windows without UNICODE.
// The resource compiler sees the constants only: everything it cannot read (types,
// declarations, casts to handle types) is under RC_INVOKED.
#pragma once

#ifndef RC_INVOKED
#include <windows.h>
#endif

// ---- resources -----------------------------------------------------------------------------
#ifndef RC_INVOKED
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
// Packs a resource ordinal into a string pointer: the low 16 bits carry the number and the rest is
// zero, so MAKEINTRESOURCE(10) is the pointer value 10. Such a pointer must never be dereferenced;
// test it with IS_INTRESOURCE before reading it as text.
#define MAKEINTRESOURCE MAKEINTRESOURCEA
// True when nothing is left above the low 16 bits: 32512 >> 16 is 0, an ordinal, while 0x10000 >>
// 16 is 1, a real string address. A null pointer also passes, as ordinal 0.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define RT_CURSOR MAKEINTRESOURCE(1)
#define RT_BITMAP MAKEINTRESOURCE(2)
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_MENU MAKEINTRESOURCE(4)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_RCDATA MAKEINTRESOURCE(10)
// A group type is its single-image type plus 11: cursor 1 gives 12, icon 3 gives 14. The group is
// the directory that programs load by name; the images it lists are stored separately under
// RT_CURSOR or RT_ICON.
#define RT_GROUP_CURSOR MAKEINTRESOURCE(12)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)
#define RT_MANIFEST MAKEINTRESOURCE(24)

// The predefined icons belong to the system, so on Windows LoadIcon takes them with a null
// hInstance.
#define IDI_APPLICATION MAKEINTRESOURCE(32512)
#define IDI_HAND MAKEINTRESOURCE(32513)
#define IDI_QUESTION MAKEINTRESOURCE(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCE(32515)
#define IDI_ASTERISK MAKEINTRESOURCE(32516)
#define IDI_WINLOGO MAKEINTRESOURCE(32517)
// An alias has the same value as its target, so a switch cannot have a case for both.
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_ERROR IDI_HAND
#define IDI_INFORMATION IDI_ASTERISK
#endif  // RC_INVOKED

// ---- errors of the window system -----------------------------------------------------------
#define ERROR_INVALID_DATA 13L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#define ERROR_INVALID_MSGBOX_STYLE 1438L
#define ERROR_INVALID_SPI_VALUE 1439L
// These three codes tell apart how far a resource lookup got: no resource data in the module, no
// such type, or the type but no such name.
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

// ---- window styles -------------------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000L
// This value does not fit a signed 32-bit long; where long is that wide the literal is unsigned,
// so mixing it with signed styles in comparisons needs care.
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
// Two bits, WS_BORDER | WS_DLGFRAME. Test for a title bar with (style & WS_CAPTION) == WS_CAPTION,
// because a plain nonzero test also accepts a window that only has a border.
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
// The next two bits have a second meaning: 0x00020000 is also WS_MINIMIZEBOX and 0x00010000 is
// also WS_MAXIMIZEBOX. Controls in a dialog use them for keyboard navigation, framed windows for
// the title bar buttons, so the kind of window must be known before testing them.
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_TILED WS_OVERLAPPED
#define WS_ICONIC WS_MINIMIZE
#define WS_SIZEBOX WS_THICKFRAME
// Adds up to 0x00CF0000. WS_OVERLAPPED itself is 0 and contributes nothing, so it cannot be tested
// for with a bit mask.
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
// Adds up to 0x80880000. It has a border but not the whole of WS_CAPTION, which must be added
// before the system menu can show.
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)
#define WS_CHILDWINDOW WS_CHILD

// Extended styles live in a word of their own, reached with GWL_EXSTYLE, and reuse the bits of the
// normal styles: 0x00010000 is WS_EX_CONTROLPARENT here but WS_TABSTOP there. The two sets must
// not be mixed in one value.
#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_ACCEPTFILES 0x00000010L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_MDICHILD 0x00000040L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_CONTEXTHELP 0x00000400L
#define WS_EX_RIGHT 0x00001000L
#define WS_EX_LEFT 0x00000000L
#define WS_EX_CONTROLPARENT 0x00010000L
#define WS_EX_STATICEDGE 0x00020000L
#define WS_EX_APPWINDOW 0x00040000L

// ---- dialog styles -------------------------------------------------------------------------
#define DS_ABSALIGN 0x01L
#define DS_SYSMODAL 0x02L
#define DS_3DLOOK 0x04L
#define DS_FIXEDSYS 0x08L
#define DS_NOFAILCREATE 0x10L
#define DS_LOCALEDIT 0x20L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_NOIDLEMSG 0x100L
#define DS_SETFOREGROUND 0x200L
#define DS_CONTROL 0x0400L
#define DS_CENTER 0x0800L
#define DS_CENTERMOUSE 0x1000L
#define DS_CONTEXTHELP 0x2000L
// Both bits together, 0x48. DS_SETFONT alone already means that the template carries a font, so
// compare the masked value with DS_SHELLFONT instead of testing for nonzero.
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

// ---- control styles ------------------------------------------------------------------------
#define BS_PUSHBUTTON 0x00000000L
// The button kinds are numbers in the low four bits, not flags: BS_AUTOCHECKBOX, 3, equals
// BS_DEFPUSHBUTTON | BS_CHECKBOX by accident of counting. Mask with BS_TYPEMASK and compare for
// equality.
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_3STATE 0x00000005L
#define BS_AUTO3STATE 0x00000006L
#define BS_GROUPBOX 0x00000007L
#define BS_USERBUTTON 0x00000008L
#define BS_AUTORADIOBUTTON 0x00000009L
#define BS_PUSHBOX 0x0000000AL
#define BS_OWNERDRAW 0x0000000BL
#define BS_TYPEMASK 0x0000000FL
#define BS_LEFTTEXT 0x00000020L
#define BS_TEXT 0x00000000L
#define BS_LEFT 0x00000100L
#define BS_RIGHT 0x00000200L
// Horizontal alignment is a two-bit field, and centre is left and right together (0x100 | 0x200).
// BS_VCENTER combines BS_TOP and BS_BOTTOM in the same way.
#define BS_CENTER 0x00000300L
#define BS_TOP 0x00000400L
#define BS_BOTTOM 0x00000800L
#define BS_VCENTER 0x00000C00L
#define BS_MULTILINE 0x00002000L
#define BS_NOTIFY 0x00004000L
#define BS_FLAT 0x00008000L

#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_MULTILINE 0x0004L
#define ES_UPPERCASE 0x0008L
#define ES_LOWERCASE 0x0010L
#define ES_PASSWORD 0x0020L
#define ES_AUTOVSCROLL 0x0040L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NOHIDESEL 0x0100L
#define ES_OEMCONVERT 0x0400L
#define ES_READONLY 0x0800L
#define ES_WANTRETURN 0x1000L
#define ES_NUMBER 0x2000L

// Static control kinds are also numbers, here in the low five bits: mask with SS_TYPEMASK before
// comparing. SS_ETCHEDVERT, 0x11, would otherwise look like SS_CENTER, 0x01. The values from
// SS_NOPREFIX on are true flags and can be combined with a kind.
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BLACKRECT 0x00000004L
#define SS_GRAYRECT 0x00000005L
#define SS_WHITERECT 0x00000006L
#define SS_BLACKFRAME 0x00000007L
#define SS_GRAYFRAME 0x00000008L
#define SS_WHITEFRAME 0x00000009L
#define SS_SIMPLE 0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_ETCHEDHORZ 0x00000010L
#define SS_ETCHEDVERT 0x00000011L
#define SS_ETCHEDFRAME 0x00000012L
#define SS_TYPEMASK 0x0000001FL
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define SS_SUNKEN 0x00001000L

// ---- command and dialog identifiers --------------------------------------------------------
#define IDOK 1
// On Windows a dialog also reports this identifier for the Escape key, even when it has no Cancel
// button, so a dialog procedure should handle it regardless.
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9
// The answers of MB_CANCELTRYCONTINUE. They differ from IDRETRY and IDIGNORE, which belong to the
// older button sets.
#define IDTRYAGAIN 10
#define IDCONTINUE 11

// ---- messages ------------------------------------------------------------------------------
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_SHOWWINDOW 0x0018
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
// lParam points to an NMHDR, often the head of a larger structure such as NMTREEVIEWA. The message
// has to be sent, not posted: the structure usually lies on the sender's stack, and the answer can
// veto the action.
#define WM_NOTIFY 0x004E
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
// For the non-client mouse messages wParam is a hit-test code such as HTCAPTION and the position
// is in screen coordinates; WM_LBUTTONDOWN and its relatives carry MK_ bits and client coordinates
// instead.
#define WM_NCLBUTTONDOWN 0x00A1
#define WM_NCLBUTTONUP 0x00A2
#define WM_NCLBUTTONDBLCLK 0x00A3
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
// From here up to 0x7FFF the numbers are private to each window class, so the same value means
// different things to different controls. Messages an application defines across its windows start
// at WM_APP.
#define WM_USER 0x0400
#define WM_APP 0x8000

// WM_SETICON / WM_GETICON
#define ICON_SMALL 0
#define ICON_BIG 1
#define ICON_SMALL2 2

// WM_SYSCOMMAND. The four low bits of wParam are the system's own; compare with a mask.
#define SC_SIZE 0xF000
// For example, dragging a title bar can arrive as 0xF012; 0xF012 & 0xFFF0 is 0xF010, SC_MOVE.
#define SC_MOVE 0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_NEXTWINDOW 0xF040
#define SC_PREVWINDOW 0xF050
#define SC_CLOSE 0xF060
#define SC_VSCROLL 0xF070
#define SC_HSCROLL 0xF080
#define SC_MOUSEMENU 0xF090
#define SC_KEYMENU 0xF100
#define SC_RESTORE 0xF120
#define SC_TASKLIST 0xF130
#define SC_DEFAULT 0xF160
#define SC_CONTEXTHELP 0xF180

// Hit-test codes (WM_NCLBUTTONDBLCLK and friends)
#define HTCLIENT 1
#define HTCAPTION 2
#define HTSYSMENU 3
#define HTMINBUTTON 8
#define HTMAXBUTTON 9
#define HTCLOSE 20

// ---- edit controls -------------------------------------------------------------------------
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_REPLACESEL 0x00C2
#define EM_LIMITTEXT 0x00C5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_CANUNDO 0x00C6
#define EM_UNDO 0x00C7
#define EM_SETREADONLY 0x00CF
#define EM_GETLIMITTEXT 0x00D5

// Edit notifications arrive in the high word of WM_COMMAND's wParam, with the control identifier
// in the low word. EN_CHANGE from control 100 is 0x03000064: HIWORD gives 0x0300 and LOWORD gives
// 100.
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_ERRSPACE 0x0500
#define EN_MAXTEXT 0x0501

// ---- buttons -------------------------------------------------------------------------------
#define BN_CLICKED 0
// Because BN_CLICKED is 0, the wParam of a click equals the bare control identifier, just like a
// menu command; the control's handle in lParam tells the two apart.
#define BN_DOUBLECLICKED 5
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001

// ---- static controls -----------------------------------------------------------------------
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171

// ---- message boxes -------------------------------------------------------------------------
#define MB_OK 0x00000000L
// The button sets are numbers in the low four bits: 5 is MB_RETRYCANCEL, not MB_OKCANCEL |
// MB_YESNO. Choose exactly one.
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_CANCELTRYCONTINUE 0x00000006L
// The icon is a number too, in the second hexadecimal digit: MB_ICONEXCLAMATION, 0x30, equals
// MB_ICONHAND | MB_ICONQUESTION, so adding two icons silently selects a third.
#define MB_ICONHAND 0x00000010L
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONSTOP MB_ICONHAND
#define MB_DEFBUTTON1 0x00000000L
// Counts buttons by position, not by identifier: with MB_YESNO the second button is No.
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_DEFBUTTON4 0x00000300L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_HELP 0x00004000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_DEFAULT_DESKTOP_ONLY 0x00020000L
#define MB_TOPMOST 0x00040000L
#define MB_RIGHT 0x00080000L
// The masks split uType into its fields. 0x134 gives 0x4 (MB_YESNO), 0x30 (MB_ICONWARNING) and
// 0x100 (MB_DEFBUTTON2).
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONMASK 0x000000F0L
#define MB_DEFMASK 0x00000F00L
#define MB_MODEMASK 0x00003000L

// ---- window placement ----------------------------------------------------------------------
#define SWP_NOSIZE 0x0001
// The SWP_NO flags switch parts of the call off, so passing 0 moves, resizes and reorders the
// window at once. With SWP_NOMOVE the X and Y arguments are ignored.
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
// Needed after a frame style is changed through GWL_STYLE; until then the window keeps its cached
// frame.
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define SWP_NOCOPYBITS 0x0100
#define SWP_NOOWNERZORDER 0x0200
#define SWP_NOSENDCHANGING 0x0400
#define SWP_ASYNCWINDOWPOS 0x4000

// Show commands are plain numbers and cannot be combined: SW_SHOWMAXIMIZED, 3, is not
// SW_SHOWNORMAL with SW_SHOWMINIMIZED.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

// ---- system parameters ---------------------------------------------------------------------
#define SPI_SETWORKAREA 0x002F
// The work area travels as a RECT through pvParam, in screen coordinates; it is the part of the
// screen that the taskbar leaves free.
#define SPI_GETWORKAREA 0x0030
#define SPIF_UPDATEINIFILE 0x0001
#define SPIF_SENDCHANGE 0x0002

// Mouse key state (wParam of mouse messages)
#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008

// ---- virtual keys --------------------------------------------------------------------------
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
// The Alt key. Keys pressed while it is held arrive as WM_SYSKEYDOWN, not WM_KEYDOWN.
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_DELETE 0x2E
#define VK_F4 0x73

// ---- window-long indices -------------------------------------------------------------------
#define GWL_STYLE (-16)
// The system's own window fields have negative indices, because indices from zero upward address
// the extra bytes that a window class reserves for itself.
#define GWL_EXSTYLE (-20)
#define GWL_ID (-12)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)
// An offset into a dialog's extra bytes. A dialog procedure returns only whether it handled a
// message, so a real result, such as the refusal of a WM_NOTIFY, is stored here before it returns
// TRUE.
#define DWLP_MSGRESULT 0

#ifndef RC_INVOKED

// Markers for the hWndInsertAfter argument of SetWindowPos, not windows. HWND_TOP is the null
// handle, so a null there means the top of the order, not an omitted argument.
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)

// The result is unsigned. A coordinate of -1 packed in a word comes out as 65535 and has to be
// cast to short to get its sign back.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
// The first argument is the low byte: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) \
  ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
// The first argument is the low word: MAKELONG(0x5678, 0x1234) is 0x12345678. The high word is
// widened to DWORD before the shift, since a WORD would be promoted to int and could be shifted
// into its sign bit.
#define MAKELONG(a, b) \
  ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
// MAKELONG is signed, so going through DWORD stops sign extension to 64 bits: MAKEWPARAM(0,
// 0x8000) is 0x80000000, not 0xFFFFFFFF80000000.
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))

// Handles are distinct incomplete types, so that one cannot be passed for another.
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
// This is the same type as HINSTANCE, as HCURSOR is the same as HICON, so the compiler does not
// keep these pairs apart and overloads cannot tell them apart.
typedef HINSTANCE HMODULE;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HMENU__* HMENU;
typedef struct HBRUSH__* HBRUSH;
typedef struct HFONT__* HFONT;
typedef struct HDC__* HDC;

// WPARAM is unsigned and LPARAM signed. A negative int sent in WPARAM has to be cast back through
// a signed type, as the progress bar does for its positions.
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

// By Windows convention right and bottom lie just outside the rectangle, so its width is right -
// left with no 1 added.
typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *PSIZE, *LPSIZE;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

// Unlike a WNDPROC, whose return value is the message's result, a dialog procedure mostly answers
// whether it handled the message.
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef VOID(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

// Messages carry structure addresses in these types, as TVM_INSERTITEMA does in lParam; a narrower
// type would cut the pointers.
static_assert(sizeof(WPARAM) == sizeof(void*), "WPARAM is pointer-sized");
static_assert(sizeof(LPARAM) == sizeof(void*), "LPARAM is pointer-sized");
static_assert(sizeof(LRESULT) == sizeof(void*), "LRESULT is pointer-sized");

extern "C" {

// ---- dialogs -------------------------------------------------------------------------------
// Builds the dialog from the RT_DIALOG resource of hInstance and runs it modally on the calling
// thread: the owner is disabled until EndDialog, whose result is returned; -1 when the dialog
// cannot be created.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam);
#define DialogBoxA(i, t, p, f) DialogBoxParamA(i, t, p, f, 0)
#define DialogBoxParam DialogBoxParamA
#define DialogBox DialogBoxA
// nResult becomes the return value of DialogBoxParam, so a dialog that ends with -1 looks to its
// caller like one that could not be created.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
int WINAPI GetDlgCtrlID(HWND hWnd);
// cchMax counts the terminator while the returned length does not. A result of 0 can mean an empty
// text as well as a failure.
UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax);
BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
#define GetDlgItemText GetDlgItemTextA
#define SetDlgItemText SetDlgItemTextA
LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                   LPARAM lParam);
#define SendDlgItemMessage SendDlgItemMessageA
// Dialog units of the dialog's font to pixels, in place.
BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect);

// ---- windows -------------------------------------------------------------------------------
BOOL WINAPI IsWindow(HWND hWnd);
HWND WINAPI GetParent(HWND hWnd);
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
// Leaves out the terminator, so a buffer for GetWindowText needs one character more.
int WINAPI GetWindowTextLengthA(HWND hWnd);
#define SetWindowText SetWindowTextA
#define GetWindowText GetWindowTextA
#define GetWindowTextLength GetWindowTextLengthA
// Returns whether the window was disabled before the call.
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
BOOL WINAPI IsWindowEnabled(HWND hWnd);
// The keyboard focus of the calling thread: a window of that thread, enabled, or NULL to take
// the focus away. Answers the window that had it.
HWND WINAPI SetFocus(HWND hWnd);
HWND WINAPI GetFocus(void);
BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                         UINT uFlags);
// Screen coordinates, in pixels.
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
// Client coordinates: left and top are 0, so right and bottom are the width and height.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);

// ---- messages ------------------------------------------------------------------------------
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Returns before the message is handled, so it must not carry a pointer to a local variable;
// SendMessage waits for the answer.
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
#define SendMessage SendMessageA
#define PostMessage PostMessageA

// ---- message boxes -------------------------------------------------------------------------
// Modal; the operator answers. Returns the identifier of the button chosen, 0 on failure.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
#define MessageBox MessageBoxA

// ---- timers --------------------------------------------------------------------------------
// In virtual time, ending on clock ticks; WM_TIMER reaches the window when its thread's queue
// holds nothing else.
UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---- system --------------------------------------------------------------------------------
BOOL WINAPI SystemParametersInfoA(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);
#define SystemParametersInfo SystemParametersInfoA
HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
#define LoadIcon LoadIconA

}  // extern "C"

#endif  // RC_INVOKED
