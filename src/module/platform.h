// platform.h - the door through which Korvane reaches kernel32 and the C
// run-time; platform.cpp and platform_checked.cpp are its
// only files that include <windows.h>. The other door is
// symbols/debug_help.h: dbghelp, and the process and thread handles it is
// given. No file of the library calls the OS but through these two (the
// test check_os_doors.sh holds them to it). The DWARF reader maps image
// files through MapImageFile below, not through the debug-help door.
//
// Contract, service by service:
//   ReserveAddressSpace  reserves (never commits) `bytes` of address space
//                        with read-write access for later commits, at an
//                        address the OS chooses (64 KiB aligned); null when
//                        refused.
//   ReleaseAddressSpace  gives back a whole reservation made above.
//   CommitReadWrite      commits `bytes` at `address` inside a reservation;
//                        true when the pages can now be read and written.
//   AtomicExchange       stores `value` into `*word` and gives the previous
//                        value, with a full barrier.
//   YieldTimeSlice       gives up the rest of the calling thread's slice.
//   LoaderShuttingDown   true once ExitProcess has ended the other threads
//                        and the loader detaches the modules
//                        (RtlDllShutdownInProgress, looked up in ntdll at
//                        the first call, which the entry routine makes at
//                        attach, so that no waiting thread calls the
//                        loader for it); false for FreeLibrary.
//   DebugOutput          sends one zero-terminated message to the debugger
//                        output stream; lost when nobody listens.
//   HeapAllocate/Free    the C run-time heap (malloc/free); null on refusal.
//   FormatBounded        printf-style formatting (%d signed 32-bit, %s, %g
//                        of a double with exact rounding) into `room` bytes,
//                        cut to room - 1 characters and always terminated;
//                        allocates nothing. The client's formatter: numbers
//                        follow the locale the client has set (DebugTraceMMgr
//                        prints a client's own format this way).
//   FormatBoundedCLocale the library's own formatter, for every line the
//                        library writes itself (reports): the same formatter,
//                        rounding and bounds, but numbers always in the C
//                        locale's form (a '.' radix point, no digit grouping)
//                        whatever the client's locale; the locale is neither
//                        changed nor read. Conversions: d i u o x X c s p %
//                        and a e f g (either case), with flags, width,
//                        precision (also *) and the usual length modifiers.
//   ThreadFlagSlot       the calling thread's own 32-bit flag in the module's
//                        static TLS: zero at thread start, set up by the
//                        loader without a call into the module;
//                        ThreadFlagValue reads it.
//   RecursiveLock        a critical section: InitializeLock once before any
//                        Enter; the holder may enter again; never deleted.
//   IsUnreadable         true when `bytes` at `address` cannot be read; the
//                        test itself never faults.
//   InsideLoader         true while the calling thread holds the loader lock
//                        (module load, unload, DllMain): no library may be
//                        loaded then, and no lock waited for whose holder may
//                        be waiting for the loader.
//   CurrentStackBounds   the calling thread's stack: [low, high), all of it
//                        committed. InlineStackBounds is the same, inline.
//   RegisterExitRoutine  adds `routine` to the run-time library's exit list of
//                        this module (atexit): it runs at unload or process
//                        exit, most recent registration first.
//   SystemHeapAllocate/Free  the process heap of the OS (HeapAlloc), which
//                        neither the library's operators nor the C run-time's
//                        heap (and its fault switch) touch; null on refusal.
//   ModuleOfAddress      the base of the loaded image that holds `address`,
//                        without taking a reference on it; null when none.
//   LongPathForm         the full form of `path` (relative to the current
//                        folder, slashes and dot segments resolved) into
//                        `room` characters of `target`, with the long-path
//                        prefix (\\?\) when it is MAX_PATH or longer; false
//                        when it cannot be formed.
//   MapImageFile         the file of the loaded image `module` (its name of
//                        any length), opened
//                        read-only and mapped whole into a read-only view;
//                        false when it cannot be (the view is then empty).
//                        UnmapImageFile gives a view back.
//   DosSourcePath        a source path from debug information in the form
//                        the platform's debug-help library gives paths: under
//                        Wine, an absolute Unix path through Wine's own
//                        mapping (Z:\...); otherwise, and for DOS and
//                        relative paths, backslashes for slashes (a relative
//                        path stays relative). In UTF-8, as debug information
//                        holds names. Cut to room - 1 bytes, terminated.
//   InCurrentFolder      whether the DOS path `path` lies in the process's
//                        current folder (or below it).
//   Utf8ToAnsi           a UTF-8 text, in place, in the ANSI code page
//                        (characters it lacks as '?'); text that is ASCII or
//                        not UTF-8 stays as it is. Cut to room - 1 bytes.
//
// Services only the checked build uses (platform_checked.cpp):
//   CurrentThreadId      the calling thread's id, never 0: read from the
//                        thread's environment block (inline: every record
//                        and release stack of the checked build takes it).
//   OwnModuleRange       the address range of the image this code is in.
//   ReadEnvironment      the process environment's value of `name` (an ASCII
//                        name), in UTF-8 with its terminator, into `room`
//                        bytes: its length in UTF-16 characters (0 when not
//                        set or empty), and whether it is whole; a value that
//                        does not fit leaves its start there. The C run-time
//                        is not involved: nothing is allocated. At load only
//                        (one static buffer serves every call).
//   OpenAppendFile       opens `path` (UTF-8, relative to the current folder
//                        or absolute, of any length the file system takes)
//                        for appending, creating it when it is missing,
//                        shared with other writers; null when refused. At
//                        load only, as ReadEnvironment. AppendToFile writes `text` at the file's
//                        end; false when the write failed.
//   RuntimeLibraryRanges the address ranges of the C run-time libraries'
//                        images that are loaded (msvcrt.dll, ucrtbase.dll),
//                        at most `room` of them; how many.
//   DebuggerAttached     true when a debugger is attached to the process.
//   RaiseBreakpoint      raises a breakpoint exception in the calling thread.
//   WriteCodeWord        stores `value` into the pointer at `slot` of a loaded
//                        image (an import slot), whatever its page's
//                        protection; the protection is put back. False when
//                        the page's protection cannot be changed.
//   LoadedModules        the bases of the loaded images, the program first,
//                        at most `room` of them; how many. Reads the loader's
//                        list without a call: usable inside the loader.
//   ImageAt              the loaded image that holds `address`: its base and
//                        size and its path (UTF-8, cut to room - 1 bytes,
//                        terminated) from the loader's list, read in place
//                        as LoadedModules reads it: no call, no lock, nothing
//                        allocated, so a fault handler, the loader and the
//                        unload may ask. False when no listed image holds it.
//   WatchModuleLoads     has `loaded` called with the base of every image
//                        loaded from now on, inside the loader, once its
//                        imports are bound (the loader's DLL notification);
//                        false when the system has none.
//                        StopWatchingModuleLoads ends it (before unload).
//   ExportedFunction     `name`'s address in the loaded image `module`
//                        (GetProcAddress, forwarders followed); null when none.
//   GetProcAddressFunction  the system's GetProcAddress itself.
//   ModuleNameOf         the file name of the loaded image `module`, its
//                        ASCII letters in lower case (others as '?'), and
//                        whether it lies in the system folder; false when
//                        its path cannot be had. Static buffers: inside the
//                        loader, or under the caller's own serialising.
//   HeapHoldsBlock       whether `block` is a live block of the OS heap `heap`
//                        (HeapValidate); never faults.
//   ProtectNoAccess      makes the committed pages of `bytes` at `address`
//                        (whole pages) fault at any access; they stay
//                        committed, and CommitReadWrite opens them again.
//   InLoadedImage        true when all `bytes` at `address` lie in committed,
//                        readable pages of a loaded image (executable ones
//                        when `code`); asks the memory manager only, so it
//                        never faults and takes no loader lock.
//   AddAccessFaultHandler  calls `handler` first, on the faulting thread,
//                        for every access violation of the process, before
//                        its own handlers; the exception then goes on as if
//                        no handler had been there. False when refused.
//                        RemoveAccessFaultHandler takes it out again (before
//                        the module that holds it is unloaded).
//
// Services only the other-process resolver uses (platform_process.cpp, in
// its own library, never in the DLL):
//   ReadProcessBytes     copies `bytes` of another process's memory at
//                        `address`; false unless all of them were read.
//   MapFile              opens the file at `path` (UTF-8, of any length, in
//                        any script) read-only and maps it whole into a
//                        read-only view, as MapImageFile does;
//                        UnmapImageFile gives it back.
//
// Fault switches let tests make the OS refuse: they change nothing until set.
#ifndef KORVANE_PLATFORM_H
#define KORVANE_PLATFORM_H

#include <stdarg.h>
#include <stdint.h>

struct _EXCEPTION_POINTERS;

namespace korvane::os {

void* ReserveAddressSpace(uint32_t bytes);
void ReleaseAddressSpace(void* reservation);
bool CommitReadWrite(void* address, uint32_t bytes);

inline uint32_t AtomicExchange(volatile uint32_t* word, uint32_t value) {
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}
void YieldTimeSlice();
bool LoaderShuttingDown();

void DebugOutput(const char* text);

void* HeapAllocate(uint32_t bytes);
void HeapFree(void* block);

void FormatBounded(char* target, uint32_t room, const char* format, va_list arguments);
void FormatBoundedCLocale(char* target, uint32_t room, const char* format, va_list arguments);

struct RecursiveLock {
    alignas(4) unsigned char storage[24];  // a CRITICAL_SECTION
};
void InitializeLock(RecursiveLock& lock);
void EnterLock(RecursiveLock& lock);
void LeaveLock(RecursiveLock& lock);

bool IsUnreadable(const void* address, uint32_t bytes);
bool InsideLoader();
void CurrentStackBounds(uintptr_t* low, uintptr_t* high);
// The same, inline: the checked build's stack walks read them for every
// record. The TEB's NT_TIB begins with the exception list, StackBase and
// StackLimit; its own address is at fs:0x18.
inline void InlineStackBounds(uintptr_t* low, uintptr_t* high) {
    const uintptr_t* tib;
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));
    *low = tib[2];
    *high = tib[1];
}
void RegisterExitRoutine(void (*routine)());

void* SystemHeapAllocate(uint32_t bytes);
void SystemHeapFree(void* block);

struct FileView {
    const uint8_t* pData = nullptr;
    uint32_t nSize = 0;
};
void* ModuleOfAddress(uintptr_t address);
bool LongPathForm(const wchar_t* path, wchar_t* target, uint32_t room);
bool MapImageFile(void* module, FileView* view);
void UnmapImageFile(const FileView& view);
void DosSourcePath(const char* path, char* target, uint32_t room);
bool InCurrentFolder(const char* path);
void Utf8ToAnsi(char* text, uint32_t room);

inline uint32_t CurrentThreadId() {
    uint32_t id;
    __asm__("movl %%fs:0x24, %0" : "=r"(id));  // the TEB's ClientId.UniqueThread
    return id;
}
void OwnModuleRange(uintptr_t* low, uintptr_t* high);
struct EnvironmentValue {
    uint32_t nCharacters;  // 0: not set (or empty)
    bool bWhole;           // false: only its start fitted
};
EnvironmentValue ReadEnvironment(const char* name, char* value, uint32_t room);
void* OpenAppendFile(const char* path);
bool AppendToFile(void* file, const char* text);
bool ReadFileStart(const char* path, char* target, uint32_t room, uint32_t* bytes);
struct ImageRange {
    uintptr_t nLow;
    uintptr_t nHigh;
};
uint32_t RuntimeLibraryRanges(ImageRange* ranges, uint32_t room);
bool DebuggerAttached();
void RaiseBreakpoint();
bool WriteCodeWord(void** slot, void* value);
uint32_t LoadedModules(void** bases, uint32_t room);
struct LoadedImage {
    uintptr_t nBase;
    uint32_t nSize;
};
bool ImageAt(uintptr_t address, LoadedImage* image, char* path, uint32_t room);
bool WatchModuleLoads(void (*loaded)(void* base));
void StopWatchingModuleLoads();
void* ExportedFunction(void* module, const char* name);
void* GetProcAddressFunction();
bool ModuleNameOf(void* module, char* name, uint32_t room, bool* inSystemFolder);
bool HeapHoldsBlock(void* heap, const void* block);
bool ProtectNoAccess(void* address, uint32_t bytes);
bool InLoadedImage(uintptr_t address, uint32_t bytes, bool code);

// What an access violation reached; the record the platform's stack walker
// starts from (debug_help.h's StackWalk) is passed through untouched.
struct AccessFault {
    uintptr_t nAddress;        // the address the instruction tried to reach
    bool bWrite;               // else a read (or an execution)
    uint32_t nProgramCounter;  // the faulting instruction
    uint32_t nStackPointer;    // at the faulting instruction
    const _EXCEPTION_POINTERS* pPointers;
};
bool AddAccessFaultHandler(void (*handler)(const AccessFault& fault));
void RemoveAccessFaultHandler();

bool ReadProcessBytes(void* process, uintptr_t address, void* target, uint32_t bytes);
bool MapFile(const char* path, FileView* view);

// ---- Fault switches (tests only) ------------------------------------------
// The `nth` commit from now on is refused (1 = the next one); 0 disarms.
void FailCommitAfter(uint32_t nth);
// The next reservation asks for exactly `address` (null disarms); as with any
// reservation, null when the platform refuses that place.
void ReserveNextAt(void* address);
// While set, HeapAllocate refuses every request.
void FailHeap(bool refuse);
// Every HeapAllocate call since load, refused ones included: lets a test see
// that a service asks nothing of the heap.
uint32_t HeapRequestCount();

// ---- Static thread-local storage ------------------------------------------
// The flag lives in the image's .tls section, so the loader gives every
// thread a zero-filled copy of its own. It is reached through the TEB's TLS
// array (fs:[0x2C]) at this module's _tls_index, at the flag's offset in the
// section; GCC's thread_local would be emulated TLS with a call per access.
// The thread's TLS block is a copy of the section from its start
// (_tls_start lies there; the image test checks it), so the offset is the
// assembler's section-relative one, an immediate. Written to need one
// register, so that the operators' hits fit in eax, ecx and edx, and
// volatile, so that the compiler reaches the flag exactly where the code
// does: after the tests that come first, and afresh on a cold path rather
// than keeping the address in a saved register. The memory clobber keeps
// the owner-only fields that follow it from being read before it.
extern "C" char _tls_start;
extern "C" unsigned long _tls_index;
extern int bFastMemAlloc;

// this thread's copy of .tls, from &tlsArray[_tls_index]
#define KORVANE_THREAD_TLS_BLOCK \
    "movl %1, %0\n\t"            \
    "shll $2, %0\n\t"            \
    "addl %%fs:0x2c, %0\n\t"     \
    "movl (%0), %0\n\t"

inline int* ThreadFlagSlot() {
    int* flag;
    __asm__ volatile(KORVANE_THREAD_TLS_BLOCK "leal %c2@SECREL32(%0), %0"
                     : "=r"(flag)
                     : "m"(_tls_index), "i"(&bFastMemAlloc)
                     : "memory");
    return flag;
}

// The flag's value, read at its offset in the same step.
inline int ThreadFlagValue() {
    int value;
    __asm__ volatile(KORVANE_THREAD_TLS_BLOCK "movl %c2@SECREL32(%0), %0"
                     : "=r"(value)
                     : "m"(_tls_index), "i"(&bFastMemAlloc)
                     : "memory");
    return value;
}

#undef KORVANE_THREAD_TLS_BLOCK

}  // namespace korvane::os

#endif  // KORVANE_PLATFORM_H
