/*
 * Collects debugger output through a vectored exception handler into fixed static buffers. The
 * constructor empties them under the guard before it installs the handler, OnException appends
 * each message, and Messages cuts the text apart again. The state belongs to the process, not to
 * the object, so two captures must not overlap.
 */
#include "support/debug_capture.h"

#include <windows.h>

#include <cstring>

namespace korvane::test {

namespace {

constexpr DWORD kDbgPrintException = 0x40010006;
constexpr size_t kTextRoom = 4u << 20;
constexpr size_t kMaxMessages = 16384;

char text[kTextRoom];
size_t textUsed;
// Message i spans offsets[i] to offsets[i + 1]: "ab" and then "cde" give 0, 2, 5.
size_t offsets[kMaxMessages + 1];
volatile LONG messageCount;
bool overflowed;
void* handler;
CRITICAL_SECTION guard;
INIT_ONCE guardOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitGuard(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&guard);
    return TRUE;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != kDbgPrintException || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
    const char* message = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    if (length > 0) --length;  // the count includes the terminating zero
    EnterCriticalSection(&guard);
    if (messageCount < static_cast<LONG>(kMaxMessages) && textUsed + length <= kTextRoom) {
        memcpy(text + textUsed, message, length);
        textUsed += length;
        offsets[++messageCount] = textUsed;
    } else {
        // A message that does not fit is dropped whole; a shorter one may still be stored later.
        overflowed = true;
    }
    LeaveCriticalSection(&guard);
    // The exception counts as handled, so the thread that wrote the message carries on.
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

DebugCapture::DebugCapture() {
    // The critical section outlives each capture and must be initialised just once.
    InitOnceExecuteOnce(&guardOnce, InitGuard, nullptr, nullptr);
    EnterCriticalSection(&guard);
    textUsed = 0;
    messageCount = 0;
    offsets[0] = 0;
    overflowed = false;
    LeaveCriticalSection(&guard);
    // The 1 puts this handler ahead of those already registered.
    handler = AddVectoredExceptionHandler(1, OnException);
}

DebugCapture::~DebugCapture() { RemoveVectoredExceptionHandler(handler); }

std::vector<std::string> DebugCapture::Messages() const {
    EnterCriticalSection(&guard);
    std::vector<std::string> result;
    for (LONG i = 0; i < messageCount; ++i)
        result.emplace_back(text + offsets[i], offsets[i + 1] - offsets[i]);
    LeaveCriticalSection(&guard);
    return result;
}

bool DebugCapture::Overflowed() const { return overflowed; }

}  // namespace korvane::test
