// dbghelp_spy.h - watches the dbghelp calls of one module (Korvane.dll).
// The module binds dbghelp late, through GetProcAddress; the spy points the
// module's GetProcAddress import at a finder that hands out forwarders for
// the watched entry points, which count each call and its arguments and
// then call the real dbghelp. Resolution stays real; only SymInitialize can
// be made to refuse, for the failures Wine never shows.
//
// The module binds once, at its first symbol call: install the spy before
// it. Forwarders handed out stay valid (and counting) for the process.
#ifndef KORVANE_TEST_DBGHELP_SPY_H
#define KORVANE_TEST_DBGHELP_SPY_H

#include <windows.h>

namespace korvane::test {

struct DbgHelpCalls {
    static constexpr int kKept = 8;  // handles kept per function, first ones

    int initialize = 0;
    int cleanup = 0;
    int moduleInfo = 0;
    int fromAddr = 0;
    int lineFromAddr = 0;
    int stackWalk = 0;
    HANDLE initialized[kKept] = {};
    HANDLE cleanedUp[kKept] = {};
    HANDLE walkedProcess = nullptr;       // of the last StackWalk64
    const void* walkedContext = nullptr;  // of the last StackWalk64
    int overlapping = 0;  // calls made while another thread was inside a watched call
};

// One spy at a time; the destructor puts the module's slots back.
class DbgHelpSpy {
public:
    explicit DbgHelpSpy(HMODULE module);
    ~DbgHelpSpy();
    DbgHelpSpy(const DbgHelpSpy&) = delete;
    DbgHelpSpy& operator=(const DbgHelpSpy&) = delete;

    // True when the module's GetProcAddress import was redirected.
    bool Installed() const { return installed_; }
    const DbgHelpCalls& Calls() const;
    void Reset();
    // While set, SymInitialize fails without reaching dbghelp.
    void RefuseInitialize(bool refuse);
    // The next `count` SymInitialize calls fail without reaching dbghelp
    // (Windows' error 87 for a handle value that already has a session).
    void RefuseNextInitializes(int count);
    // While set, the module finds no dbghelp entry point: as if dbghelp.dll
    // were missing or too old.
    void HideDbgHelp(bool hide);
    // While set, a SymCleanup call ends the process at once with `code`
    // (0 disarms): shows a cleanup that runs while the process exits.
    void TerminateOnCleanup(UINT code);
    // While set, a StackWalk64 call that has no process handle walks with
    // the process's pseudo handle instead: the stack is walked, while the
    // caller's own lookups still have no session.
    void WalkWithoutSession(bool walk);
    // The next SymGetLineFromAddr64 call waits inside the spy, before it
    // reaches dbghelp, until ReleaseLineLookup (or 30 s): a symbol call that
    // another thread can be seen to wait for. WaitForBlockedLineLookup is
    // true once a call is waiting (false after `ms`).
    void BlockNextLineLookup();
    bool WaitForBlockedLineLookup(DWORD ms);
    void ReleaseLineLookup();

private:
    HMODULE module_;
    bool installed_;
};

}  // namespace korvane::test

#endif
