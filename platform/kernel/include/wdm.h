// The WDM surface of the kernel stand-in: the types, constants and routines a WDM function driver
// uses, with the documented names, layouts in spirit, and semantics. Written from the public API
// documentation. Every unit that includes it is compiled with -fshort-wchar, so WCHAR and L""
// literals are UTF-16 as on Windows; such units use the string routines declared here, never the
// C library's wide-character functions.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
// Gives declarations C linkage in C++ units, so C and C++ units link to the same unmangled names.
// C++ treats a single declaration written directly after it as extern, so an object declared this
// way without an initializer is only declared, not defined.
#define WDM_EXTERN_C extern "C"
#define WDM_EXTERN_C_BEGIN extern "C" {
#define WDM_EXTERN_C_END }
#else
#define WDM_EXTERN_C
#define WDM_EXTERN_C_BEGIN
#define WDM_EXTERN_C_END
#endif

#if __WCHAR_MAX__ > 0xFFFFu
#error "units that include <wdm.h> must be compiled with -fshort-wchar"
#endif

// ---- basic types (LLP64) ------------------------------------------------------------------

#define VOID void
typedef void* PVOID;
typedef void** PPVOID;
typedef char CHAR;
// Explicitly signed, unlike CHAR, whose signedness follows the compiler and target.
// KPROCESSOR_MODE and the device StackSize use this type.
typedef signed char CCHAR;
typedef unsigned char UCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
// Built on int, not long, because long is 64 bits wide on LP64 hosts while Windows keeps LONG and
// ULONG at 32 bits. Structure layouts and the sign test on NTSTATUS depend on this width.
typedef int LONG;
typedef unsigned int ULONG;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef long long LONG64;
typedef unsigned long long ULONG64;
typedef unsigned long long DWORD64;
typedef int INT;
typedef unsigned int UINT;
typedef int INT32;
typedef unsigned int UINT32;
typedef unsigned int DWORD;
typedef unsigned short WORD;
typedef unsigned char BYTE;
typedef long long LONG_PTR;
typedef unsigned long long ULONG_PTR;
typedef unsigned long long SIZE_T;
typedef long long SSIZE_T;
typedef ULONG_PTR KAFFINITY;
typedef wchar_t WCHAR;
// One byte wide, so storing a masked flag directly keeps just its low eight bits: 0x100 becomes 0,
// which reads as FALSE. Compare with zero first when the mask may lie above bit 7.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
// Signed on purpose: the top bit of a status marks warnings and errors, so they become negative
// numbers, and NT_SUCCESS is a plain comparison with zero.
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef ULONG LOGICAL;
typedef ULONG EXECUTION_STATE;
typedef CCHAR KPROCESSOR_MODE;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef LONG KPRIORITY;

#ifdef __cplusplus
// These checks stop the build when the compiler's type model does not match the typedefs above,
// before a wrong width can shift structure fields. They are compiled for C++ units only.
static_assert(sizeof(ULONG) == 4, "ULONG is 32-bit");
static_assert(sizeof(LONG) == 4, "LONG is 32-bit");
static_assert(sizeof(USHORT) == 2, "USHORT is 16-bit");
static_assert(sizeof(WCHAR) == 2, "WCHAR is UTF-16");
// ULONG_PTR is a fixed 64-bit type, so this fails on a 32-bit target (8 against 4) and confines
// the header to 64-bit builds.
static_assert(sizeof(ULONG_PTR) == sizeof(void*), "ULONG_PTR holds a pointer");
static_assert(sizeof(ULONGLONG) == 8, "ULONGLONG is 64-bit");
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL 0
#endif
#define CONST const
#define IN
#define OUT
#define OPTIONAL
#define UNALIGNED
#define POINTER_ALIGNMENT
// The static part gives each including unit its own copy of the inline routines, so they cause no
// duplicate symbols at link time. Nothing here compels the compiler to inline them.
#define FORCEINLINE static inline
#define NTAPI
#define NTKERNELAPI WDM_EXTERN_C
#define NTSYSAPI WDM_EXTERN_C
// The annotation macros expand to nothing. Source that carries them compiles, but the IRQL limits
// they state are not checked by the compiler.
#define __drv_dispatchType(x)
#define _Function_class_(x)
#define _IRQL_requires_max_(x)
#define _Use_decl_annotations_

#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from a member's address to the structure that contains it. The cast to PCHAR makes
// the subtraction count bytes. For example, MutantListEntry lies 24 bytes into KMUTANT, after the
// dispatcher header, so an entry at 0x1018 yields a mutant at 0x1000. The address must really be
// that member of that type, since nothing verifies it.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define ARGUMENT_PRESENT(p) ((p) != NULL)
// The macro takes one argument, so a condition with a top-level comma, such as a template argument
// list, needs its own parentheses.
#define C_ASSERT(e) static_assert(e, #e)
#define PAGE_SIZE 0x1000
// Adds alignment minus one, then clears the low bits, which works only when alignment is a power
// of two. With 0x1000, a length of 0x1001 gives 0x2000, while 0x1000 and 0 stay as they are. The
// result has type ULONG_PTR, so it may need a cast when stored in a ULONG.
#define ALIGN_UP_BY(length, alignment) \
  (((ULONG_PTR)(length) + (alignment)-1) & ~((ULONG_PTR)(alignment)-1))
// Rounds up to whole pages: 0x1001 bytes gives 2, 0x1000 gives 1 and 0 gives 0. The addition is
// done in the type of size, so size must lie far enough below that type's maximum for the sum not
// to wrap.
#define BYTES_TO_PAGES(size) (((size) + PAGE_SIZE - 1) / PAGE_SIZE)
#define MAXULONG 0xFFFFFFFFu
#define MAXUSHORT 0xFFFFu
#define MAXUCHAR 0xFFu

// Three views of the same eight bytes: the anonymous halves, the same halves under u, and the
// whole as QuadPart. LowPart comes first, which matches a little-endian machine: QuadPart
// 0x100000002 reads as HighPart 1 and LowPart 2. HighPart is signed because it carries the sign of
// the whole value.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// A physical address shares the signed 64-bit union, so ordering comparisons on QuadPart are
// signed. It is a union and not a pointer: it must be mapped, for example with MmMapIoSpace,
// before the processor can read through it.
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Serves both as the list head and as the link embedded in each element. Lists are circular and an
// empty head points to itself, so insertion and removal need no null checks. Since the link lives
// inside the element, linking allocates nothing, but an element can be on only one list per
// LIST_ENTRY it contains.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes without padding, so two GUIDs can be compared
// bytewise, as RtlEqualMemory does.
typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
#ifdef __cplusplus
typedef const GUID& REFGUID;
#endif

#ifdef INITGUID
// With INITGUID defined, this form emits the GUID's storage. Extern linkage matters because a
// const object in C++ is otherwise private to its unit. The choice is made when this header is
// first included, so INITGUID must be defined before that, and in just one unit per GUID to avoid
// duplicate definitions.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  WDM_EXTERN_C const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) WDM_EXTERN_C const GUID name
#endif

// A counted string: Length decides where the text ends, and Buffer need not be NUL-terminated, so
// C string routines cannot be relied on. The counts are 16-bit byte counts, which limits the text
// to 32767 characters. Divide Length by sizeof(WCHAR) before using it as an index.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without the terminating NUL
  USHORT MaximumLength;  // bytes of Buffer
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// Builds an initializer from a literal or array. For L"ab", sizeof is 6, so Length is 4 and
// MaximumLength is 6. The argument must be an array, because sizeof a pointer would measure the
// pointer. The cast drops const, yet Buffer still refers to the literal and must not be written.
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }

// ---- status codes -----------------------------------------------------------------------

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// Has the same value as STATUS_SUCCESS. A WaitAny wait returns STATUS_WAIT_0 plus the index of the
// object that satisfied it, so the result 2 means Object[2].
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_1 ((NTSTATUS)0x00000001L)
#define STATUS_WAIT_2 ((NTSTATUS)0x00000002L)
#define STATUS_WAIT_3 ((NTSTATUS)0x00000003L)
#define STATUS_ABANDONED ((NTSTATUS)0x00000080L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
// A positive value, so NT_SUCCESS accepts it. Code that waits with a timeout has to compare with
// STATUS_TIMEOUT explicitly, or it will treat an expired wait as a satisfied one.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
// Also passes NT_SUCCESS. A caller that gets it back from a lower driver must wait for completion
// before it reads the request's final status.
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
// A warning, not an error: it is negative and so fails NT_SUCCESS, though by convention the buffer
// holds as much data as fitted. STATUS_BUFFER_TOO_SMALL, in contrast, has error severity.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
// When a completion routine returns this, completion of the IRP stops there and the driver owns
// the request again. That driver must later complete, reuse or free it, otherwise the request
// hangs.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_DEVICE_DOES_NOT_EXIST ((NTSTATUS)0xC00000C0L)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)

// Tests only the sign, so informational values also count as success. The 32-bit cast matters
// where long has 64 bits: 0xC0000001L is positive there and becomes negative only once narrowed to
// NTSTATUS.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits hold the severity. The cast to ULONG makes the shift bring in zeros: 0x40000000
// gives 1 (information), 0x80000005 gives 2 (warning) and 0xC0000001 gives 3 (error).
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

// ---- IRQL ---------------------------------------------------------------------------------

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
// Spin locks are held and DPCs run at this level. The scheduler cannot switch threads here, so
// code must not block or touch pageable memory.
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
// Shares the value 14 with IPI_LEVEL, just as PROFILE_LEVEL and HIGH_LEVEL share 15, so a numeric
// IRQL cannot tell the members of these pairs apart.
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode } MODE;

typedef enum _KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  MaximumWaitReason = 40
} KWAIT_REASON;

// WaitAll is zero and WaitAny is one, so an argument left at zero asks for all objects to be
// signalled.
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;

typedef struct _KWAIT_BLOCK {
  PVOID Reserved[6];
} KWAIT_BLOCK, *PKWAIT_BLOCK;
// Up to this many objects, KeWaitForMultipleObjects can use wait blocks built into the thread and
// WaitBlockArray may be NULL. For more, up to MAXIMUM_WAIT_OBJECTS, the caller supplies one
// KWAIT_BLOCK per object and keeps the array valid for the whole wait.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// ---- dispatcher objects -------------------------------------------------------------------

typedef struct _DISPATCHER_HEADER {
  UCHAR Type;  // KOBJECTS value
  UCHAR Signalling;
  UCHAR Size;
  UCHAR Reserved1;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// A notification event stays signalled and releases all waiters until it is reset. A
// synchronization event releases one waiter and then resets itself.
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

// The dispatcher header is the first member here and in KMUTANT and KSEMAPHORE. That lets the wait
// routines take an untyped PVOID, read it as a DISPATCHER_HEADER and tell the kinds apart by Type.
// A waitable structure must keep its header first.
typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// The thread structure stays incomplete, so drivers can hold such pointers but not look inside.
// The KTHREAD and ETHREAD pointer names denote one type and convert without a cast, and so do the
// two process names.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef struct _KPROCESS* PKPROCESS;
typedef struct _KPROCESS* PEPROCESS;

// KMUTEX is another name for this structure. OwnerThread is needed because a mutex belongs to the
// thread that acquired it: that thread may acquire it again, and must release it as many times.
typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  PKTHREAD OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KDPC* PKDPC;
typedef struct _KDPC* PRKDPC;
// This names a function type, not a pointer, so a driver can declare its routine with it and have
// the compiler check the signature at the definition. The separate pointer typedef is for storing
// the address. The other callback types in this header with such a pair work the same way.
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while the DPC is queued
} KDPC;

typedef struct _KINTERRUPT* PKINTERRUPT;
typedef struct _KINTERRUPT* PRKINTERRUPT;
// The return value says whether the device raised the interrupt. On a shared level-triggered line,
// FALSE lets the next handler be tried, so a routine must not claim an interrupt that its device
// did not raise.
typedef BOOLEAN KSERVICE_ROUTINE(struct _KINTERRUPT* Interrupt, PVOID ServiceContext);
typedef KSERVICE_ROUTINE* PKSERVICE_ROUTINE;
typedef BOOLEAN KSYNCHRONIZE_ROUTINE(PVOID SynchronizeContext);
typedef KSYNCHRONIZE_ROUTINE* PKSYNCHRONIZE_ROUTINE;
typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// ---- pool ----------------------------------------------------------------------------------

typedef enum _POOL_TYPE {
  // NonPagedPool and NonPagedPoolExecute are the same value, so the plain name asks for executable
  // memory; NonPagedPoolNx is the non-executable choice. The cache-aligned variants add 4 to their
  // base type: 0 + 4 = 4, 1 + 4 = 5 and 512 + 4 = 516.
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

// A separate encoding from POOL_TYPE, and the two must not be mixed: paged memory is 1 in
// POOL_TYPE but 0x100 here. Both convert to integers, so the compiler may accept the wrong
// constant.
typedef ULONG64 POOL_FLAGS;
// ExAllocatePool2 returns zeroed memory unless this flag is set. With it, the caller has to
// initialize the block before reading it or copying it out.
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// ---- objects and handles --------------------------------------------------------------------

typedef struct _OBJECT_TYPE* POBJECT_TYPE;

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

// Fills all six fields, so the structure needs no clearing beforehand. The do/while wrapper makes
// it a single statement, usable in an unbraced if. The argument p is evaluated six times and must
// have no side effects. The name is stored as a pointer, so the string must outlive the use of the
// attributes.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = NULL;         \
  } while (0)

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
// Combines to 0x000F0000 | 0x00100000 | 0x3FF = 0x001F03FF.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3FF)
// A pseudo-handle, not an entry in a handle table, so it does not need closing. The LONG_PTR step
// widens -1 to pointer size before the conversion to HANDLE.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()

// Points to the variable that holds the type object, so callers pass *PsThreadType to
// ObReferenceObjectByHandle.
WDM_EXTERN_C POBJECT_TYPE* PsThreadType;

// ---- I/O: control codes --------------------------------------------------------------------

#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Recovers the field that CTL_CODE places in the upper half. For example, device type 0x22,
// function 0x800, buffered method and access 0 combine to 0x220000 | 0x2000 = 0x222000. Masking
// and shifting that gives 0x22 again.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))
// Input and output share one system buffer, AssociatedIrp.SystemBuffer, so writing output
// overwrites the input. A handler must read what it needs before it stores results.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
// The I/O manager passes the caller's own addresses, in Type3InputBuffer and UserBuffer, with no
// copy or mapping. They are meaningful only in the caller's process context and must be probed and
// accessed with care.
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS (0x0001)
#define FILE_WRITE_ACCESS (0x0002)
#define FILE_READ_DATA (0x0001)
#define FILE_WRITE_DATA (0x0002)

typedef ULONG DEVICE_TYPE;
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_UNKNOWN 0x00000022

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

// Device object flags.
#define DO_VERIFY_VOLUME 0x00000002
// This flag and DO_DIRECT_IO choose how read and write buffers are delivered. Device control
// requests ignore them, because the method bits in the control code decide there.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
// Set when the device object is created. A driver that creates a device in its AddDevice routine
// must clear it once the device is ready, since other devices cannot attach while it is set.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define IO_NO_INCREMENT 0
#define IO_SERIAL_INCREMENT 2
#define IO_SOUND_INCREMENT 8
#define EVENT_INCREMENT 1

// ---- major and minor functions --------------------------------------------------------------

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// The highest major code, not the number of codes. Tables indexed by major function need one more
// element, which gives 0x1b + 1 = 28 entries in DRIVER_OBJECT.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
// The numbering skips 0x0E, so a table indexed by these PnP minor codes must allow for a gap.
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

// Power minor codes reuse the PnP numbers: 0x00 is both IRP_MN_WAIT_WAKE and IRP_MN_START_DEVICE,
// and 0x02 is both set-power and remove-device. A minor code therefore means nothing until the
// major code has been checked.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Stack location control flags.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define PCI_WHICHSPACE_CONFIG 0x0
#define PCI_WHICHSPACE_ROM 0x52696350

// ---- power ----------------------------------------------------------------------------------

typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  // Enumerator values run one above the usual S-state number, because 0 is reserved for
  // unspecified: S0 is 1 and S3 is 4. Higher values are deeper states, so code can compare them by
  // order.
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  // D0 is 1, not 0, so a zero-filled field means an unspecified state and not full power. D3 is 4,
  // and a smaller value between D0 and D3 means more power.
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

// Holds either kind of state with no tag of its own, so a POWER_STATE_TYPE must travel beside it.
// The value 4 means PowerSystemSleeping3 in one view and PowerDeviceD3 in the other.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE {
  SystemPowerState = 0,
  DevicePowerState = 1
} POWER_STATE_TYPE,
    *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject,
  PowerActionDisplayOff
} POWER_ACTION,
    *PPOWER_ACTION;

typedef struct _SYSTEM_POWER_STATE_CONTEXT {
  ULONG ContextAsUlong;
} SYSTEM_POWER_STATE_CONTEXT, *PSYSTEM_POWER_STATE_CONTEXT;

typedef struct _POWER_SEQUENCE {
  ULONG SequenceD1;
  ULONG SequenceD2;
  ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

#define ES_SYSTEM_REQUIRED ((ULONG)0x00000001)
#define ES_DISPLAY_REQUIRED ((ULONG)0x00000002)
#define ES_USER_PRESENT ((ULONG)0x00000004)
#define ES_AWAYMODE_REQUIRED ((ULONG)0x00000040)
#define ES_CONTINUOUS ((ULONG)0x80000000)

// ---- resources ------------------------------------------------------------------------------

typedef enum _INTERFACE_TYPE {
  // Undefined is -1, while a zero-filled field says Internal. Code that clears a structure still
  // has to set its interface type explicitly.
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
  Eisa = 2,
  MicroChannel = 3,
  TurboChannel = 4,
  PCIBus = 5,
  VMEBus = 6,
  NuBus = 7,
  PCMCIABus = 8,
  CBus = 9,
  MPIBus = 10,
  MPSABus = 11,
  ProcessorInternal = 12,
  InternalPowerBus = 13,
  PNPISABus = 14,
  PNPBus = 15,
  Vmcs = 16,
  ACPIBus = 17,
  MaximumInterfaceType
} INTERFACE_TYPE,
    *PINTERFACE_TYPE;

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6
#define CmResourceTypeMemoryLarge 7

typedef enum _CM_SHARE_DISPOSITION {
  CmResourceShareUndetermined = 0,
  CmResourceShareDeviceExclusive,
  CmResourceShareDriverExclusive,
  CmResourceShareShared
} CM_SHARE_DISPOSITION;

#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0
// A flag bit, whereas level-sensitive is its absence (0), so test with a mask and not for
// equality, since the message bit may be set too. The values 0 and 1 match LevelSensitive and
// Latched in KINTERRUPT_MODE.
#define CM_RESOURCE_INTERRUPT_LATCHED 1
#define CM_RESOURCE_INTERRUPT_MESSAGE 2
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
#define CM_RESOURCE_MEMORY_READ_ONLY 0x0001
#define CM_RESOURCE_MEMORY_WRITE_ONLY 0x0002
#define CM_RESOURCE_MEMORY_PREFETCHABLE 0x0004
#define CM_RESOURCE_MEMORY_COMBINEDWRITE 0x0008
#define CM_RESOURCE_MEMORY_24 0x0010
#define CM_RESOURCE_MEMORY_CACHEABLE 0x0020
// Port and memory flags occupy the same Flags field and reuse the same bits: 0x0010 is 16-bit
// decode for a port but 24-bit addressing for memory. Check the descriptor's Type before
// interpreting them.
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_PORT_10_BIT_DECODE 0x0004
#define CM_RESOURCE_PORT_16_BIT_DECODE 0x0010

#pragma pack(push, 4)
// Type selects the valid member of u. The 4-byte packing puts u at offset 4, right after Flags,
// and makes the descriptor 4 + 16 = 20 bytes, with the interrupt form as the largest member. With
// natural alignment it would take 24 bytes, and code stepping through the packed lists would
// misread them. The 64-bit fields are therefore only guaranteed 4-byte alignment.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      USHORT Level;
      USHORT Group;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Channel;
      ULONG Port;
      ULONG Reserved1;
    } Dma;
    struct {
      ULONG Data[3];
    } DevicePrivate;
    struct {
      ULONG Start;
      ULONG Length;
      ULONG Reserved;
    } BusNumber;
    struct {
      ULONG DataSize;
      ULONG Reserved1;
      ULONG Reserved2;
    } DeviceSpecificData;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  // The first of Count descriptors that follow one another in memory; the bound of 1 is only a
  // placeholder. Loops must be limited by Count, and sizeof the list covers just one descriptor.
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
  ULONG Count;
  // Elements vary in size, because each ends in its own run of partial descriptors. Indexing past
  // List[0] works only if the preceding elements hold exactly one. For one full descriptor with n
  // partials, the whole list takes 40 + (n - 1) * 20 bytes, so three partials need 80.
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)

// ---- device properties ------------------------------------------------------------------------

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyBootConfiguration = 3,
  DevicePropertyBootConfigurationTranslated = 4,
  DevicePropertyClassName = 5,
  DevicePropertyClassGuid = 6,
  DevicePropertyDriverKeyName = 7,
  DevicePropertyManufacturer = 8,
  DevicePropertyFriendlyName = 9,
  DevicePropertyLocationInformation = 10,
  DevicePropertyPhysicalDeviceObjectName = 11,
  DevicePropertyBusTypeGuid = 12,
  DevicePropertyLegacyBusType = 13,
  DevicePropertyBusNumber = 14,
  DevicePropertyEnumeratorName = 15,
  DevicePropertyAddress = 16,
  DevicePropertyUINumber = 17,
  DevicePropertyInstallState = 18,
  DevicePropertyRemovalPolicy = 19,
  DevicePropertyResourceRequirements = 20,
  DevicePropertyAllocatedResources = 21,
  DevicePropertyContainerID = 22
} DEVICE_REGISTRY_PROPERTY;

typedef enum _DEVICE_RELATION_TYPE {
  BusRelations,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation,
  SingleBusRelations,
  TransportRelations
} DEVICE_RELATION_TYPE,
    *PDEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
  BusQueryDeviceSerialNumber = 4,
  BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE,
    *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile,
  DeviceUsageTypeBoot,
  DeviceUsageTypePostDisplay
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef struct _DEVICE_RELATIONS {
  ULONG Count;
  // Count pointers are stored from here on. Room for n objects takes 8 + n * 8 bytes, 8 being the
  // offset of this array after padding. By the PnP rules, the driver that fills the list takes a
  // reference on each object, and the receiver drops it.
  struct _DEVICE_OBJECT* Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
// The common prefix of driver-to-driver interfaces. A larger interface repeats these five fields
// first, so that it can be passed as PINTERFACE, with Size and Version telling the provider which
// layout the caller expects. Whoever receives the interface calls InterfaceDereference with
// Context when finished with it.
typedef struct _INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  // The 23 single-bit flags and the 9 reserved bits fill exactly one 32-bit ULONG. A new flag has
  // to take its bit from Reserved, or the fields from Address onward will move.
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved1 : 1;
  ULONG WakeFromInterrupt : 1;
  ULONG SecureDevice : 1;
  ULONG ChildOfVgaEnabledBridge : 1;
  ULONG DecodeIoOnBoot : 1;
  ULONG Reserved : 9;
  // A querying driver sets Address and UINumber to 0xFFFFFFFF before it sends the request, so it
  // can tell a value that was supplied from one left untouched. Zero is a legitimate address.
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE: each element gives the highest-powered device state possible in
  // that system state. The array has PowerSystemMaximum (7) elements, and element 0 belongs to the
  // unspecified state.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// ---- I/O records ----------------------------------------------------------------------------

typedef struct _IO_STATUS_BLOCK {
  // Status occupies the first four bytes of a pointer-sized union, so setting it does not clear
  // the upper half of Pointer. Read back the member that was written.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  // The meaning depends on the request. For reads, writes and device controls it is a byte count,
  // and with buffered output it sets how much is copied back to the caller. It must not exceed
  // what was really written, and is normally zero on failure.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _FILE_OBJECT;

typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject,
                                   PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                   struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
// The returned status must agree with the request's outcome. A routine returns STATUS_PENDING only
// after it has marked the IRP pending; otherwise it returns the status it completed with or the
// one the lower driver returned. It must not read that status back from an IRP it has completed.
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_PAGED;
typedef VOID DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                       PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
// Called with the system cancel spin lock held. The routine must release the lock with
// IoReleaseCancelSpinLock, passing Irp->CancelIrql, before it completes the request.
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef VOID REQUEST_POWER_COMPLETE(struct _DEVICE_OBJECT* DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  // Held in the extension and not in the driver object, so DriverEntry sets it through
  // DriverObject->DriverExtension->AddDevice.
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  SHORT Type;
  SHORT Size;
  struct _DEVICE_OBJECT* DeviceObject;  // first of the driver's device objects
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;  // the image record of the stand-in
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // One entry per major function code, 0 to 0x1b, indexed directly by the code in the stack
  // location.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVOBJ_EXTENSION* PDEVOBJ_EXTENSION;

typedef struct _KDEVICE_QUEUE {
  SHORT Type;
  SHORT Size;
  LIST_ENTRY DeviceListHead;
  KSPIN_LOCK Lock;
  BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

typedef struct _DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT* DriverObject;
  struct _DEVICE_OBJECT* NextDevice;      // next device object of the same driver
  struct _DEVICE_OBJECT* AttachedDevice;  // the device attached above this one
  struct _IRP* CurrentIrp;
  PVOID Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVOID Vpb;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // The number of stack locations a request sent to this device needs: its own plus those of the
  // devices below. A driver allocating an IRP for the device uses this as the StackSize argument.
  CCHAR StackSize;
  LIST_ENTRY Queue;
  ULONG AlignmentRequirement;
  KDEVICE_QUEUE DeviceQueue;
  KDPC Dpc;
  ULONG ActiveThreadCount;
  PVOID SecurityDescriptor;
  KEVENT DeviceLock;
  USHORT SectorSize;
  USHORT Spare1;
  PDEVOBJ_EXTENSION DeviceObjectExtension;  // the stand-in's private record
  PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  struct _FILE_OBJECT* RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;  // the part of the opened name after the device
  LARGE_INTEGER CurrentByteOffset;
  ULONG Waiters;
  ULONG Busy;
  PVOID LastLock;
  KEVENT Lock;
  KEVENT Event;
  PVOID CompletionContext;
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_SECURITY_CONTEXT {
  PVOID SecurityQos;
  PVOID AccessState;
  ACCESS_MASK DesiredAccess;
  ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  // Holds the SL_ bits. The invoke bits in a location concern the completion routine stored there,
  // which was set by the driver above, while the pending bit is set by the driver that owns the
  // location.
  UCHAR Control;
  union {
    struct {
      PIO_SECURITY_CONTEXT SecurityContext;
      ULONG Options;
      USHORT POINTER_ALIGNMENT FileAttributes;
      USHORT ShareAccess;
      ULONG POINTER_ALIGNMENT EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG POINTER_ALIGNMENT Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG POINTER_ALIGNMENT Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      // POINTER_ALIGNMENT expands to nothing here, so the lengths and the code sit at offsets 0, 4
      // and 8, with the input pointer at 16. Use the member names and assume no fixed offsets. The
      // two lengths come from the caller and need checking before the buffers are used.
      ULONG OutputBufferLength;
      ULONG POINTER_ALIGNMENT InputBufferLength;
      ULONG POINTER_ALIGNMENT IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      CONST GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      PVOID IoResourceRequirementList;
    } FilterResourceRequirements;
    struct {
      ULONG WhichSpace;
      PVOID Buffer;
      ULONG Offset;
      ULONG POINTER_ALIGNMENT Length;
    } ReadWriteConfig;
    struct {
      BOOLEAN Lock;
    } SetLock;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      ULONG DeviceTextType;
      ULONG POINTER_ALIGNMENT LocaleId;
    } QueryDeviceText;
    struct {
      BOOLEAN InPath;
      BOOLEAN Reserved[3];
      DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
    } UsageNotification;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      PPOWER_SEQUENCE PowerSequence;
    } PowerSequence;
    struct {
      union {
        ULONG SystemContext;
        SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
      };
      // Tells which member of State is valid: SystemState for SystemPowerState, DeviceState for
      // DevicePowerState. Test it first, since both kinds arrive under the same minor code.
      POWER_STATE_TYPE POINTER_ALIGNMENT Type;
      POWER_STATE POINTER_ALIGNMENT State;
      POWER_ACTION POINTER_ALIGNMENT ShutdownType;
    } Power;
    struct {
      // Describes the same resources in bus-relative terms, with the translated list next to it in
      // the same order. Mapping registers and connecting an interrupt take the translated values.
      // Both pointers may be NULL for a device without hardware resources.
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      // A generic view of the same parameter storage as four pointers. Writing through it
      // overwrites whichever specific member is in use.
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // This field and Context must stay last: IoCopyCurrentIrpStackLocationToNext copies the bytes up
  // to here, which keeps them out of the copy. A field added after this point would not be passed
  // down.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _KAPC {
  UCHAR Type;
  UCHAR Reserved[3];
  PVOID Reserved2[10];
} KAPC;

typedef struct _KDEVICE_QUEUE_ENTRY {
  LIST_ENTRY DeviceListEntry;
  ULONG SortKey;
  BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

typedef struct _IRP {
  SHORT Type;
  USHORT Size;
  PVOID MdlAddress;
  ULONG Flags;
  union {
    // One slot with three uses. SystemBuffer is valid for buffered requests, and its content is
    // lost if another member is written.
    struct _IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  // A counter that moves in step with Tail.Overlay.CurrentStackLocation, going down as the request
  // travels to lower drivers. The inline routines below change both together; changing one alone
  // would leave the IRP inconsistent.
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PVOID UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;
  union {
    struct {
      union {
        KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
        struct {
          // Four pointers for the driver that currently owns the IRP. They overlay
          // DeviceQueueEntry, so placing the IRP in a device queue overwrites them, and they do
          // not survive passing the request to another driver.
          PVOID DriverContext[4];
        };
      };
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      struct {
        // Lets the owning driver put the IRP on its own list without allocating.
        // CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry) leads back to the request. The
        // link must be removed before the IRP is completed or passed on.
        LIST_ENTRY ListEntry;
        union {
          struct _IO_STACK_LOCATION* CurrentStackLocation;
          ULONG PacketType;
        };
      };
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
    // Overlays the whole Overlay structure above, including the current stack pointer, so it
    // cannot be in use while drivers are still processing the request.
    KAPC Apc;
    PVOID CompletionKey;
  } Tail;
} IRP, *PIRP;

// ---- DMA ------------------------------------------------------------------------------------

typedef enum _DMA_WIDTH {
  Width8Bits,
  Width16Bits,
  Width32Bits,
  Width64Bits,
  MaximumDmaWidth
} DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2

// Clear the whole structure before filling it, so that reserved fields and unused options are
// zero. Version tells the provider which fields to honour.
typedef struct _DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  DMA_WIDTH DmaWidth;
  DMA_SPEED DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

struct _DMA_ADAPTER;
typedef VOID (*PPUT_DMA_ADAPTER)(struct _DMA_ADAPTER* DmaAdapter);
// Returns the address the processor uses and stores the address the device must be given in
// LogicalAddress. The two are not interchangeable. A NULL return means that the allocation failed.
typedef PVOID (*PALLOCATE_COMMON_BUFFER)(struct _DMA_ADAPTER* DmaAdapter, ULONG Length,
                                         PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled);
// Takes back the same length, logical address, virtual address and cache setting as the
// allocation, so a driver has to keep them until it frees the buffer.
typedef VOID (*PFREE_COMMON_BUFFER)(struct _DMA_ADAPTER* DmaAdapter, ULONG Length,
                                    PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                                    BOOLEAN CacheEnabled);
typedef ULONG (*PGET_DMA_ALIGNMENT)(struct _DMA_ADAPTER* DmaAdapter);

typedef struct _DMA_OPERATIONS {
  ULONG Size;
  // These functions are reached through the adapter, as in
  // adapter->DmaOperations->PutDmaAdapter(adapter), which passes the adapter explicitly. Free
  // common buffers before this call, because the adapter is needed to free them.
  PPUT_DMA_ADAPTER PutDmaAdapter;
  PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
  PFREE_COMMON_BUFFER FreeCommonBuffer;
  PVOID AllocateAdapterChannel;  // not offered: map-register transfers are not modelled
  PVOID FlushAdapterBuffers;
  PVOID FreeAdapterChannel;
  PVOID FreeMapRegisters;
  PVOID MapTransfer;
  PGET_DMA_ALIGNMENT GetDmaAlignment;
  PVOID ReadDmaCounter;
  PVOID GetScatterGatherList;
  PVOID PutScatterGatherList;
} DMA_OPERATIONS, *PDMA_OPERATIONS;

typedef struct _DMA_ADAPTER {
  USHORT Version;
  USHORT Size;
  PDMA_OPERATIONS DmaOperations;
} DMA_ADAPTER, *PDMA_ADAPTER;

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
  MmHardwareCoherentCached,
  MmNonCachedUnordered,
  MmUSWCCached,
  MmMaximumCacheType
} MEMORY_CACHING_TYPE;

// ---- routines -------------------------------------------------------------------------------

// I/O work items: a routine run later at PASSIVE_LEVEL in a system worker thread, with the
// device object kept alive until it has run.
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue,
  DelayedWorkQueue,
  HyperCriticalWorkQueue,
  MaximumWorkQueue
} WORK_QUEUE_TYPE;

// The bus driver's standard interface (IRP_MN_QUERY_INTERFACE with GUID_BUS_INTERFACE_STANDARD):
// configuration space at IRQL <= DISPATCH_LEVEL, where configuration requests are not allowed.
typedef ULONG (*PGET_SET_DEVICE_DATA)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset,
                                      ULONG Length);
typedef BOOLEAN (*PTRANSLATE_BUS_ADDRESS)(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length,
                                          PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress);
typedef struct _DMA_ADAPTER* (*PGET_DMA_ADAPTER)(PVOID Context,
                                                 struct _DEVICE_DESCRIPTION* DeviceDescriptor,
                                                 PULONG NumberOfMapRegisters);
// Begins with the same five fields as INTERFACE, so it can be handed to the bus driver through the
// Interface pointer of a query-interface request. Its functions take the Context stored here as
// their first argument. GetBusData and SetBusData return the number of bytes transferred, so a
// short count reveals a failure.
typedef struct _BUS_INTERFACE_STANDARD {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
  PGET_DMA_ADAPTER GetDmaAdapter;
  PGET_SET_DEVICE_DATA SetBusData;
  PGET_SET_DEVICE_DATA GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;

WDM_EXTERN_C_BEGIN

// Run-time library.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Frees the Buffer that a system routine allocated, such as the link name from
// IoRegisterDeviceInterface. It must not be given a string built by RtlInitUnicodeString or
// RTL_CONSTANT_STRING, since their buffers do not come from pool.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
// Copies into the destination's existing buffer and truncates silently at its MaximumLength, which
// must be set beforehand.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);
// Returns how many leading bytes match, not an ordering. The blocks are equal when the result
// equals Length, so zero means that the first byte differs, unlike with memcmp.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
int _wcsicmp(const wchar_t* string1, const wchar_t* string2);
int _wcsnicmp(const wchar_t* string1, const wchar_t* string2, size_t count);
ULONG DbgPrint(PCSTR Format, ...);

// Interlocked operations.
LONG InterlockedIncrement(LONG volatile* Addend);
// Returns the new value, so the caller that sees zero knows it dropped the last reference.
// InterlockedExchangeAdd instead returns the old value: adding 5 to 10 returns 10.
LONG InterlockedDecrement(LONG volatile* Addend);
LONG InterlockedExchange(LONG volatile* Target, LONG Value);
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
// Stores Exchange only if the target equals Comparand, and returns the value found there in either
// case. The swap took place exactly when the result equals Comparand.
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                        PVOID Comparand);

// IRQL.
KIRQL KeGetCurrentIrql(VOID);
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(VOID);
VOID KeMemoryBarrier(VOID);

// Spin locks.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and returns the previous IRQL, which the matching KeReleaseSpinLock
// needs. Acquiring the same lock again before releasing it deadlocks.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as DPC routines. It neither changes nor saves the
// IRQL, so it must be paired with KeReleaseSpinLockFromDpcLevel.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Dispatcher objects and waits.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous signal state. Pass TRUE for Wait only if a wait call follows immediately,
// because the routine may then return with the IRQL still raised.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
// A NULL Timeout waits without limit, zero only polls, a negative value is relative and a positive
// one absolute, in units of 100 ns. Ten milliseconds is therefore -100000. At DISPATCH_LEVEL only
// the zero timeout is allowed. Compare the result with STATUS_TIMEOUT, since NT_SUCCESS accepts
// it.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval);
// Keeps the processor busy for the whole time instead of yielding it, so it suits only delays of
// some microseconds. Longer delays belong in KeDelayExecutionThread.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime(VOID);
PKTHREAD KeGetCurrentThread(VOID);

// DPCs and interrupts.
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE if the DPC is already queued, and the new arguments are then dropped. Several
// interrupts can thus lead to one run, so a DPC routine has to handle all work outstanding and not
// just one event.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Waits until queued DPCs have run. On teardown, first stop the interrupt that queues them, then
// flush, and only then free what the DPC routine uses.
VOID KeFlushQueuedDpcs(VOID);
NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                            PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                            KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode,
                            BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                            BOOLEAN FloatingSave);
VOID IoDisconnectInterrupt(PKINTERRUPT InterruptObject);
// Runs the routine at the interrupt's synchronize IRQL while holding its spin lock, so it cannot
// overlap the service routine. The routine's own BOOLEAN is returned. Use it for state shared with
// the service routine; an ordinary spin lock at DISPATCH_LEVEL would not keep the interrupt out.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext);

// Pool.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);

// Memory-mapped and port I/O.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                   MEMORY_CACHING_TYPE CacheType);
// Takes the address returned by MmMapIoSpace and the same byte count as was mapped. The registers
// must no longer be accessed after this.
VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
// Count is in 32-bit registers, not bytes: a Count of 4 moves 16 bytes.
VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
UCHAR READ_PORT_UCHAR(PUCHAR Port);
USHORT READ_PORT_USHORT(PUSHORT Port);
ULONG READ_PORT_ULONG(PULONG Port);
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value);

// DMA.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                             PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters);

// Driver and device objects.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
// Detach the device from its stack first. The object, and the device extension with it, may be
// freed here, so nothing in the extension can be used afterwards.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches above the current top of the stack and returns that former top, which can differ from
// TargetDevice. Requests must be sent down to the returned device. NULL means that the attach
// failed.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice);
// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and not the caller's own
// device object.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The returned top device carries a reference that the caller must release with
// ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   CONST GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// Work items.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
// A work item must not be freed while it is queued. The worker routine itself may free it, since
// the item has left the queue by the time the routine runs.
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context);

// Requests.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
VOID IoFreeIrp(PIRP Irp);
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Gives up ownership of the request. Set IoStatus and clear the cancel routine beforehand, and do
// not touch the IRP afterwards, since it may already be freed.
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

// Cancellation.
BOOLEAN IoCancelIrp(PIRP Irp);
VOID IoAcquireCancelSpinLock(PKIRQL Irql);
VOID IoReleaseCancelSpinLock(KIRQL Irql);

// Power.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
VOID PoStartNextPowerIrp(PIRP Irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
PVOID PoRegisterSystemState(PVOID StateHandle, EXECUTION_STATE Flags);
VOID PoUnregisterSystemState(PVOID StateHandle);

// Threads and objects.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
HANDLE PsGetCurrentThreadId(VOID);
// On success it takes a reference on the object, independent of the handle. The handle can be
// closed with ZwClose straight away, and the object stays valid until ObDereferenceObject is
// called.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation);
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
NTSTATUS ZwClose(HANDLE Handle);

WDM_EXTERN_C_END

#define KeAcquireSpinLock(SpinLock, OldIrql) *(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock)
#define IoCallDriver(a, b) IofCallDriver(a, b)
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)
#define ObReferenceObject(O) ObfReferenceObject(O)
#define ObDereferenceObject(O) ObfDereferenceObject(O)
#define ExAllocatePoolZero(t, n, tag) ExAllocatePool2(POOL_FLAG_NON_PAGED, (n), (tag))

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define KeInitializeTimer(t) ((void)(t))

// ---- inline request routines ------------------------------------------------------------------

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}

// Lower drivers use lower array elements, so the next location is one before the current one.
// There is no bounds check: the IRP must have been allocated with a location left for the driver
// below.
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// Hands the driver's own stack location to the driver below. With CurrentLocation 2 this gives 3,
// and the call to the lower driver brings it back to 2, so that driver sees the same parameters.
// Do not set a completion routine after this: the next location is now the driver's own, and the
// routine would replace the one stored by the driver above.
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}

// The reverse of the skip: moves down by one, so that the next location becomes current. A driver
// that allocated an IRP uses it to obtain a location of its own.
FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}

FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  // Stops before CompletionRoutine and Context. Copying them would register the upper driver's
  // routine a second time, one level too low.
  memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  // Control lies in the copied range, so the upper driver's invoke bits and pending mark came
  // along and have to be cleared for the new location.
  next->Control = 0;
}

// Stores the routine in the next lower location, because the caller's own location already holds
// the routine of the driver above. Call it after IoCopyCurrentIrpStackLocationToNext: that copy
// clears Control, so in the reverse order the invoke bits would be lost and the routine would not
// be called.
FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess,
                                        BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  // Starts from zero so that bits left from earlier use do not remain. With all three conditions
  // TRUE, the result is 0x40 | 0x80 | 0x20 = 0xE0.
  next->Control = 0;
  if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

FORCEINLINE VOID IoMarkIrpPending(PIRP Irp) {
  // ORs the bit in, so the invoke bits already in this location survive. Mark the IRP before
  // queueing it or handing it to another thread, which might complete it at once, and then return
  // STATUS_PENDING.
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  // The exchange is atomic, so the driver and a concurrent cancel cannot both obtain the routine.
  // When clearing with NULL, a non-null result means the caller won and may complete the request.
  // A NULL result after a routine had been set means cancellation has taken it, and the cancel
  // routine will complete the IRP.
  return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine,
                                                    (PVOID)CancelRoutine);
}

FORCEINLINE PEPROCESS IoGetCurrentProcess(VOID) {
  return NULL;
}

// Must run before the other list routines use the head, as they follow its links without checking
// for null. Running it on a list in use drops the elements from the head.
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) {
  ListHead->Flink = ListHead->Blink = ListHead;
}
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
  return (BOOLEAN)(ListHead->Flink == ListHead);
}
// Adds at the end, so that together with RemoveHeadList it forms a first-in, first-out queue.
// Neither takes a lock; callers must serialize access to a shared list.
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY blink = ListHead->Blink;
  Entry->Flink = ListHead;
  Entry->Blink = blink;
  // On an empty list blink is the head itself, so this line sets the head's Flink and no special
  // case is needed. Entry's own links are set first, from the old tail saved in blink.
  blink->Flink = Entry;
  ListHead->Blink = Entry;
}
// Adds at the front, so paired with RemoveHeadList it works as a stack. On an empty list flink is
// the head, and the head's Blink is then set to Entry as well.
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY flink = ListHead->Flink;
  Entry->Flink = flink;
  Entry->Blink = ListHead;
  flink->Blink = Entry;
  ListHead->Flink = Entry;
}
// Needs no head, only the entry, which must currently be on a list. Its own links are left
// unchanged, so removing it a second time would write through stale neighbours.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY flink = Entry->Flink;
  PLIST_ENTRY blink = Entry->Blink;
  blink->Flink = flink;
  flink->Blink = blink;
  // The two neighbours are equal when only the head remains, so TRUE means that the list is now
  // empty. Removing A from head, A, B gives neighbours B and head, hence FALSE.
  return (BOOLEAN)(flink == blink);
}
// Check IsListEmpty first. On an empty list Flink is the head, so this returns the head itself and
// not NULL, and applying CONTAINING_RECORD to it would give a bogus element.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY entry = ListHead->Flink;
  RemoveEntryList(entry);
  return entry;
}
