// dbghelp_spy.h - watches the dbghelp calls of one module (Korvane.dll) by
// pointing its import slots at forwarders that count each call and its
// arguments and then call the real dbghelp. Resolution stays real; only
// SymInitialize can be made to refuse, for the one failure Wine never shows.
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
    HANDLE walkedProcess = nullptr;      // of the last StackWalk64
    const void* walkedContext = nullptr;  // of the last StackWalk64
};

// One spy at a time; the destructor puts the module's slots back.
class DbgHelpSpy {
public:
    explicit DbgHelpSpy(HMODULE module);
    ~DbgHelpSpy();
    DbgHelpSpy(const DbgHelpSpy&) = delete;
    DbgHelpSpy& operator=(const DbgHelpSpy&) = delete;

    // True when every watched import of the module was redirected.
    bool Installed() const { return installed_; }
    const DbgHelpCalls& Calls() const;
    void Reset();
    // While set, SymInitialize fails without reaching dbghelp.
    void RefuseInitialize(bool refuse);

private:
    HMODULE module_;
    bool installed_;
};

}  // namespace korvane::test

#endif
