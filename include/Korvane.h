// Korvane.h - the public interface of Korvane.dll.
//
// Link against Korvane.dll (MinGW: libKorvane.dll.a; MSVC: Korvane.lib) and
// every global new/delete of the program is served by Korvane's allocator:
// requests of up to 32,768 bytes made on the pool's owner thread (the first
// thread that asks for one) come from a fast header-less pool, everything
// else from the C run-time heap. The operators never throw: a request the
// heap cannot satisfy returns null.
#ifndef KORVANE_H
#define KORVANE_H

#include <stddef.h>

#if defined(KORVANE_BUILDING_DLL)
// The library exports by name through its .def file, never by attribute:
// an attribute would add the compiler's own spellings to the export table.
#define KORVANE_API
#else
#define KORVANE_API __declspec(dllimport)
#endif

// ---- Allocation operators -------------------------------------------------
void* operator new(size_t size);
void* operator new[](size_t size);
void operator delete(void* block) noexcept;
void operator delete[](void* block) noexcept;

// Ends pool service on the calling thread. Called on the owner thread, it ends
// pool allocation for the rest of the process; elsewhere it changes nothing.
KORVANE_API void DisableFastMemAlloc();

// ---- Debugger output -----------------------------------------------------
// printf-style trace: the formatted text goes to the debugger output stream
// as one message, exactly as formatted (add "\n" yourself). Messages longer
// than 23,999 characters are cut. Safe to call from any thread.
KORVANE_API void DebugTraceMMgr(const char* format, ...);

// Prints, through DebugTraceMMgr, how well each chunk of the pool is used:
// committed and free bytes, utilisation and fragmentation per chunk and in
// total, and the bytes in used pages. Call it on the pool's owner thread, or
// while the owner neither allocates nor releases. Prints nothing before the
// pool exists.
KORVANE_API void DumpMemoryBlockUtilization();

// ---- Symbols ---------------------------------------------------------------
// Names come back in fixed buffers; "?" marks a name that did not resolve.
// Frames resolve when their code carries debug information: a PDB that the
// process's dbghelp reads, or DWARF 2 to 5, which Korvane reads itself from
// the image file (Wine's dbghelp reads only DWARF 2 to 4): see
// docs/symbols.md.
struct CSymString {
    char szText[1024];

    CSymString() { szText[0] = '\0'; }

    // The last byte is zeroed first; then at most 1,023 characters of `text`
    // are copied and the rest of the first 1,023 bytes are zero-filled, so a
    // longer text is cut and the buffer stays terminated.
    void Set(const char* text) {
        szText[sizeof szText - 1] = '\0';
        unsigned int i = 0;
        for (; i < sizeof szText - 1 && text[i] != '\0'; ++i) szText[i] = text[i];
        for (; i < sizeof szText - 1; ++i) szText[i] = '\0';
    }
};

// One session of the symbol handler (dbghelp) on the current process.
// Not thread-safe: callers serialise every use of the symbol handler.
// The handler keeps one session per process handle value. An engine opens
// its session on GetCurrentProcess(); when the handler refuses that value
// because it already has a session (Windows does, with error 87, when the
// program, a crash reporter or another engine opened it first), the engine
// opens one on a duplicate handle of its own instead, which its destructor
// ends and closes. Wine accepts the second opening and shares the one
// session, so there destroying an engine of your own also ends the session
// of GetSymEngine() and of anyone else on GetCurrentProcess(). Prefer
// GetSymEngine(). dbghelp.dll is loaded at the first opening (the checked
// DLL imports it), never inside the module loader (a DllMain): an engine
// opened there before dbghelp is bound has no session. Without dbghelp (or
// with one too old) an engine has no session.
class KORVANE_API CSymEngine {
public:
    CSymEngine();   // opens the session; hProcess stays null when refused
    ~CSymEngine();  // ends the session when there is one
    CSymEngine(const CSymEngine&) = delete;
    CSymEngine& operator=(const CSymEngine&) = delete;

    // Resolves a code address. Every output may be null (not wanted); the
    // given ones first read "?" (texts) and 0 (line), then whatever resolves.
    // `module` receives the image's path. False only without a session.
    bool GetSymbol(unsigned long address, CSymString* module, CSymString* file, int* line,
                   CSymString* symbol);

    void* hProcess;  // HANDLE of the session, null without one
};

// The process-wide engine: opened by the first call, closed when the library
// is freed (FreeLibrary); at process exit it is left for the process to end.
// It is made once: a thread that calls while another makes it waits, and
// gets it whole. Inside the module loader (a DllMain) nothing waits and
// nothing is loaded: until the engine is made with dbghelp bound, such a
// call gets a stand-in without a session for that call.
KORVANE_API CSymEngine& GetSymEngine();

// ---- Call stacks -----------------------------------------------------------
// One resolved frame. nLine -1 marks an entry that no capture has filled.
struct SCallStackEntry {
    unsigned int nAddress;  // the frame's program counter
    CSymString sFile;
    CSymString sFunction;
    int nLine;

    SCallStackEntry() : nAddress(0), nLine(-1) {}
};

struct _EXCEPTION_POINTERS;

// Fill at most `count` entries with the calling thread's frames, innermost
// first, and return how many were filled; entries past that keep their
// contents. The first form starts at the frame of an exception's context
// record (as an exception filter receives it; the record is not changed),
// the second at its own frame, so entry 1 is its caller. Each capture opens
// and closes a symbol-handler session of its own.
KORVANE_API int CollectCallStack(_EXCEPTION_POINTERS* exception, SCallStackEntry* entries,
                                 int count);
KORVANE_API int CollectCallStack(SCallStackEntry* entries, int count);

// Runs the process-wide engine and one capture of 100 frames and drops the
// results. Needs about 200 KB of stack.
KORVANE_API void SymAccessTest();

// ---- Allocation tracker --------------------------------------------------
// Watch a block: call DebugRegister after obtaining it and DebugFree when
// giving it back. Each block is blamed on the first calling frame that lies
// in your own code (frames in folders named korvane, brasket or vantle, or
// under a drive's program folders, are passed over), found by walking frame
// pointers: build with -fno-omit-frame-pointer and -g (any DWARF version).
// Nothing is allocated or freed for you; calls made while a report runs are
// dropped.
KORVANE_API void DebugRegister(unsigned int size, void* block);
KORVANE_API void DebugFree(void* block);

// Prints live bytes per call site, largest total first, the grand total and
// two what-if estimates, then the pool report (DumpMemoryBlockUtilization).
KORVANE_API void DumpMemoryStats();

// ---- Exported data --------------------------------------------------------
// Block sizes of the pool's 24 size classes, 8 to 32,768 bytes, ascending.
KORVANE_API extern int nDumbAllocBlockSizes[];

// A word reserved for clients; the library never reads or writes it.
KORVANE_API extern int nBlameLinker;

// The 30 bucket-count primes of the tracker's hash tables, ascending.
template <class _Dummy>
struct _Stl_prime {
    static const unsigned int _M_list[30];
};
template <>
KORVANE_API const unsigned int _Stl_prime<bool>::_M_list[30];

#endif  // KORVANE_H
