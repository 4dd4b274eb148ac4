// The loader's initialisation order as a client of the checked DLL sees it
// after its first record: dbghelp must come before Korvane.dll, so that the
// loader, which detaches modules in the reverse order at process exit,
// detaches Korvane.dll (and runs its leak report) while dbghelp is whole.
// The order is the PEB's InInitializationOrderModuleList; Wine keeps it as
// Windows does, though Wine's dbghelp would survive either order.
// Prints the list; exit code 0, or 1 when the order is wrong, 2 when a
// module is missing from it.
#include <windows.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace {

// The loader's record as far as this list needs it: InInitializationOrder
// links are the third LIST_ENTRY, and BaseDllName follows FullDllName.
struct LoaderEntry {
    LIST_ENTRY loadOrder;
    LIST_ENTRY memoryOrder;
    LIST_ENTRY initializationOrder;
    void* pBase;
    void* pEntryPoint;
    ULONG nImageSize;
    UNICODE_STRING fullName;
    UNICODE_STRING baseName;
};

struct LoaderData {
    ULONG nLength;
    BOOLEAN bInitialized;
    void* pSsHandle;
    LIST_ENTRY loadOrder;
    LIST_ENTRY memoryOrder;
    LIST_ENTRY initializationOrder;
};

int PositionOf(const wchar_t* name) {
    const char* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const LoaderData* data = *reinterpret_cast<LoaderData* const*>(peb + 0x0C);
    const LIST_ENTRY* head = &data->initializationOrder;
    int position = 0;
    for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink, ++position) {
        const auto* entry = CONTAINING_RECORD(link, LoaderEntry, initializationOrder);
        const UNICODE_STRING& base = entry->baseName;
        if (_wcsnicmp(base.Buffer, name, base.Length / sizeof(wchar_t)) == 0 &&
            wcslen(name) == base.Length / sizeof(wchar_t))
            return position;
    }
    return -1;
}

void PrintOrder() {
    const char* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    const LoaderData* data = *reinterpret_cast<LoaderData* const*>(peb + 0x0C);
    const LIST_ENTRY* head = &data->initializationOrder;
    for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        const auto* entry = CONTAINING_RECORD(link, LoaderEntry, initializationOrder);
        printf("  %.*ls\n", static_cast<int>(entry->baseName.Length / sizeof(wchar_t)),
               entry->baseName.Buffer);
    }
}

}  // namespace

int main() {
    int* block = new int(7);  // a record, and the report's symbol session with it
    delete block;
    printf("initialisation order:\n");
    PrintOrder();
    const int dbghelp = PositionOf(L"dbghelp.dll"), korvane = PositionOf(L"Korvane.dll");
    if (dbghelp < 0 || korvane < 0) {
        printf("dbghelp.dll at %d, Korvane.dll at %d: not both initialised\n", dbghelp, korvane);
        return 2;
    }
    if (dbghelp > korvane) {
        printf(
            "dbghelp.dll (%d) comes after Korvane.dll (%d): it is detached before the leak "
            "report\n",
            dbghelp, korvane);
        return 1;
    }
    printf("dbghelp.dll (%d) comes before Korvane.dll (%d)\n", dbghelp, korvane);
    return 0;
}
