// refusing_new.cpp - see refusing_new.h.
#include "refusing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace refusing_new {
namespace {

// 0 lets every request through. Atomics, since the threads of a test allocate at the same time.
std::atomic<uint32_t> refuseAt{0};
std::atomic<bool> refuseLater{false};
std::atomic<uint32_t> requests{0};
std::atomic<uint32_t> refused{0};
std::atomic<int64_t> outstanding{0};

void* Allocate(size_t bytes) {
    const uint32_t nth = refuseAt.load();
    if (nth != 0) {
        const uint32_t seen = ++requests;
        // With Arm(3), requests 1 and 2 succeed and 3 gets null. Request 4 succeeds under Once and
        // is refused under FromThenOn.
        if (seen == nth || (seen > nth && refuseLater.load())) {
            ++refused;
            return nullptr;
        }
    } else {
        ++requests;
    }
    // malloc(0) may return null, which a caller would take for a refusal, so an empty request asks
    // for one byte.
    void* block = malloc(bytes ? bytes : 1);
    if (block != nullptr) ++outstanding;
    return block;
}

void Release(void* block) {
    // Deleting null is legal and was never counted as handed out, so it must not lower the
    // balance.
    if (block == nullptr) return;
    --outstanding;
    free(block);
}

}  // namespace

void Arm(uint32_t nth, Refusal mode) {
    // Refusal is off while the counters restart, and nth is stored last, so that no request meets
    // a new limit with old counts.
    refuseAt = 0;
    requests = 0;
    refused = 0;
    refuseLater = mode == Refusal::FromThenOn;
    refuseAt = nth;
}

// The counters are kept: Refused() still answers for the last Arm, while Requests() goes on
// counting.
void Disarm() { refuseAt = 0; }
uint32_t Requests() { return requests.load(); }
uint32_t Refused() { return refused.load(); }
int64_t Outstanding() { return outstanding.load(); }

}  // namespace refusing_new

void* operator new(size_t bytes) { return refusing_new::Allocate(bytes); }
void* operator new[](size_t bytes) { return refusing_new::Allocate(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    return refusing_new::Allocate(bytes);
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
    return refusing_new::Allocate(bytes);
}
void operator delete(void* p) noexcept { refusing_new::Release(p); }
void operator delete[](void* p) noexcept { refusing_new::Release(p); }
void operator delete(void* p, size_t) noexcept { refusing_new::Release(p); }
void operator delete[](void* p, size_t) noexcept { refusing_new::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { refusing_new::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { refusing_new::Release(p); }
