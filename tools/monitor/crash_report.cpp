/*
 * Turns a crashed thread and its exception record into the text of a crash report. CrashReport
 * writes the head line, copies the thread's stack, follows the frame pointers through that copy,
 * trims the list of frames, describes those to be printed and ends with a hint about the address
 * of an access violation. When the thread or its stack bounds cannot be read, the reason goes into
 * the walk and the report carries on, so the head line is still returned. The module list and the
 * optional resolver serve both the trimming and the describing.
 */
#include "monitor/crash_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "monitor/crash_lines.h"
#include "monitor/stack_walk.h"
#include "symbols/entry_frames.h"
#include "symbols/frame_forms.h"

namespace korvane::monitor {

namespace {
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kMaxStackCopy = 16u << 20;
constexpr uint32_t kPoolBytes = 384u << 20;  // Korvane.dll's one reservation
constexpr uint32_t kChunkBytes = 4u << 20;
constexpr uint32_t kMaxRegions = 1u << 16;

std::string Hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// The layout has to match what NtQueryInformationThread writes for information class 0. Only the
// TEB pointer is used, but the members around it fix its offset and the size passed in the call.
struct ThreadBasicInformation {
    LONG exitStatus;
    void* teb;
    void* clientId[2];
    ULONG_PTR affinity;
    LONG priority;
    LONG basePriority;
};

using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// The thread's stack bounds from its TEB: [limit, base).
bool StackBounds(HANDLE process, HANDLE thread, uint32_t& limit, uint32_t& base) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
    ThreadBasicInformation basic = {};
    if (query == nullptr || query(thread, 0, &basic, sizeof basic, nullptr) != 0) return false;
    // The TIB is the first part of the TEB, so a read at the TEB's address gives the stack's limit
    // and base.
    NT_TIB tib = {};
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, basic.teb, &tib, sizeof tib, &got) || got != sizeof tib)
        return false;
    limit = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib.StackLimit));
    base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib.StackBase));
    return base > limit;
}

// The stack from the page of `esp` up to its base; cut where a page cannot
// be read (the process may be going).
StackCopy CopyStack(HANDLE process, uint32_t esp, uint32_t base) {
    StackCopy copy;
    copy.high = base;
    // Rounding down to the page takes in the whole page that holds esp: with esp 0x0019F7A4 and
    // base 0x001A0000 the copy starts at 0x0019F000 and is 0x1000 bytes long.
    copy.low = esp & ~(kPage - 1);
    if (base - copy.low > kMaxStackCopy) copy.low = base - kMaxStackCopy;
    copy.bytes.resize(base - copy.low);
    SIZE_T got = 0;
    if (ReadProcessMemory(process, reinterpret_cast<const void*>(uintptr_t(copy.low)),
                          copy.bytes.data(), copy.bytes.size(), &got) &&
        got == copy.bytes.size())
        return copy;
    // One unreadable page makes the single large read fail, so the copy is made again from the low
    // end in pieces that stop at page boundaries, keeping what lies before the first bad page.
    size_t done = 0;
    while (done < copy.bytes.size()) {
        size_t size =
            std::min<size_t>(kPage - ((copy.low + done) & (kPage - 1)), copy.bytes.size() - done);
        if (!ReadProcessMemory(process, reinterpret_cast<const void*>(uintptr_t(copy.low + done)),
                               copy.bytes.data() + done, size, &got) ||
            got != size)
            break;
        done += size;
    }
    // The unread tail is dropped rather than left as zeros, so that ReadCopied refuses an address
    // there instead of giving back a word the stack never held.
    copy.bytes.resize(done);
    return copy;
}

bool ReadCopied(const StackCopy& stack, uint32_t address, uint32_t& word) {
    // The sums are made in 64 bits so that an address near the top of the 32-bit range cannot wrap
    // round and pass. The whole word must fit: in a copy of 0x1000 bytes from 0x0019F000 the last
    // readable address is 0x0019FFFC.
    if (address < stack.low || uint64_t(address) + 4 > uint64_t(stack.low) + stack.bytes.size())
        return false;
    std::memcpy(&word, stack.bytes.data() + (address - stack.low), sizeof word);
    return true;
}

// Whether `address` is in Korvane.dll's pool: a reservation of the pool's
// size in a process that loaded the DLL.
void FindInPool(HANDLE process, ModuleList& modules, AddressFacts& facts) {
    if (!modules.Holds("Korvane.dll")) return;
    MEMORY_BASIC_INFORMATION info = {};
    if (VirtualQueryEx(process, reinterpret_cast<const void*>(uintptr_t(facts.address)), &info,
                       sizeof info) == 0 ||
        info.State == MEM_FREE)
        return;
    uintptr_t base = reinterpret_cast<uintptr_t>(info.AllocationBase);
    // This is the state of the region holding the address itself; the loop below goes over the
    // other regions only to measure the reservation.
    bool committed = info.State == MEM_COMMIT;
    uintptr_t at = base;
    // A reservation is split into regions wherever the page state changes, so its size is found by
    // adding up neighbours that share the allocation base. The loop ends at the first region of
    // another allocation, or once the sum exceeds the pool's size.
    for (uint32_t i = 0; i < kMaxRegions && at - base <= kPoolBytes; ++i) {
        MEMORY_BASIC_INFORMATION region = {};
        if (VirtualQueryEx(process, reinterpret_cast<const void*>(at), &region, sizeof region) ==
                0 ||
            reinterpret_cast<uintptr_t>(region.AllocationBase) != base)
            break;
        at += region.RegionSize;
    }
    if (at - base != kPoolBytes) return;
    facts.inPool = true;
    // An address 9 MiB above the base is in chunk 2, as chunks are 4 MiB and counted from 0.
    facts.poolChunk = static_cast<uint32_t>((facts.address - base) / kChunkBytes);
    facts.committed = committed;
}

// A frame's line text (without indent) and its function's name: the
// source line's form where one resolves, the module's otherwise.
void DescribeFrame(HANDLE process, ModuleList& modules, symbols::ProcessFrames* resolver,
                   uint32_t address, frames::FrameKind kind, std::string& text,
                   std::string& function) {
    char line[2048];
    frames::LineWriter writer(line, sizeof line);
    symbols::ProcessFrame frame;
    // A frame that resolves but has no source line also falls through to the module form below.
    if (resolver != nullptr && resolver->Resolve(address, kind, frame) &&
        frames::HasSourceLine(frame.sFile.szText, frame.nLine)) {
        frames::WriteSourceLine(
            writer, frames::FrameText{frame.sFile.szText, frame.nLine, frame.sFunction.szText});
        text = line;
        function = frame.sFunction.szText;
        return;
    }
    uint32_t lookUp = frames::LookUpAddress(address, kind);
    const ProcessModule* module = modules.Find(process, lookUp);
    if (module == nullptr) {
        function = frames::kUnresolved;
        frames::WriteModuleLine(
            writer, frames::ModuleFrameText{frames::kUnresolved, lookUp, frames::kUnresolved});
    } else {
        function = modules.NearestExport(process, *module, lookUp);
        frames::WriteModuleLine(
            writer,
            frames::ModuleFrameText{module->name.c_str(), lookUp - module->base, function.c_str()});
    }
    text = line;
}

// KORVANE_FULL_STACKS=1 in the monitor's environment, which the program
// inherits, as the checked DLL reads it.
bool FullStacks() {
    wchar_t value[4];
    // The call returns the length without the terminator when the value fits, and the size needed
    // when it does not, so 1 means a value of exactly one character. An unset variable gives 0 and
    // the value "10" gives 2; both leave the stacks trimmed.
    return GetEnvironmentVariableW(L"KORVANE_FULL_STACKS", value, 4) == 1 && value[0] == L'1';
}

// How many of the walk's frames are shown: up to the program's entry or the
// thread's start routine, by the checked DLL's rule (symbols/entry_frames.h).
// Each address is looked up once: a recursion repeats one.
size_t FramesShown(HANDLE process, ModuleList& modules, symbols::ProcessFrames* resolver,
                   const std::vector<uint32_t>& addresses) {
    std::map<std::pair<uint32_t, bool>, symbols::FrameClass> known;
    auto classOf = [&](uint32_t index) {
        const frames::FrameKind kind = frames::WalkedFrameKind(index);
        // The kind is part of the key because the look-up address is derived from both: the same
        // number as the executing frame and as a return address may be classed differently.
        const auto key = std::make_pair(addresses[index], kind == frames::kExecutingFrame);
        auto found = known.find(key);
        if (found != known.end()) return found->second;
        symbols::ProcessFrame frame;
        const bool resolved =
            resolver != nullptr && resolver->Resolve(addresses[index], kind, frame);
        std::string module = resolved ? frame.sModule.szText : frames::kUnresolved;
        // The module list stands in when the resolver is absent, fails or leaves the module
        // unresolved, so a frame without symbols can still be classed by its module's name.
        if (module == frames::kUnresolved)
            if (const ProcessModule* holder =
                    modules.Find(process, frames::LookUpAddress(addresses[index], kind)))
                module = holder->name;
        const symbols::FrameClass frameClass = symbols::ClassifyFrame(
            resolved ? frame.sFile.szText : frames::kUnresolved,
            resolved ? frame.sFunction.szText : frames::kUnresolved, module.c_str());
        known.emplace(key, frameClass);
        return frameClass;
    };
    return symbols::FramesToPrint(static_cast<uint32_t>(addresses.size()), FullStacks(), classOf);
}
}  // namespace

std::string CrashReport(const CrashedThread& crashed, const EXCEPTION_RECORD& record,
                        ModuleList& modules, symbols::ProcessFrames* resolver) {
    CrashHead head;
    head.processId = crashed.processId;
    head.threadId = crashed.threadId;
    head.code = record.ExceptionCode;
    head.at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    bool accessViolation =
        record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2;
    if (accessViolation) {
        head.access = AccessKind(static_cast<uint32_t>(record.ExceptionInformation[0]));
        head.accessed = static_cast<uint32_t>(record.ExceptionInformation[1]);
        // An operation that AccessKind does not know leaves the access out of the head line, and
        // clearing the flag leaves the hint out at the end.
        if (head.access == nullptr) accessViolation = false;
    }
    std::string report = CrashHeadLine(head);

    StackWalk walk;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    uint32_t limit = 0, base = 0;
    if (crashed.thread == nullptr) {
        walk.stopped = "the thread is gone";
    } else if (!GetThreadContext(crashed.thread, &context)) {
        walk.stopped =
            "the thread's context cannot be read (error " + std::to_string(GetLastError()) + ")";
    } else if (!StackBounds(crashed.process, crashed.thread, limit, base)) {
        // The instruction pointer is known even when the stack is not, so the report still shows
        // the frame where the thread stopped.
        walk.frames.push_back(static_cast<uint32_t>(context.Eip));
        walk.stopped = "the thread's stack bounds cannot be read";
    } else if (context.Esp >= base || context.Esp + kMaxStackCopy < limit) {
        // A stack pointer below the limit by no more than kMaxStackCopy does not come here, so a
        // thread that ran off the low end of its stack is still walked.
        walk.frames.push_back(static_cast<uint32_t>(context.Eip));
        walk.stopped = "the stack pointer " + Hex(context.Esp) + " is outside the stack";
    } else {
        StackCopy stack = CopyStack(crashed.process, context.Esp, base);
        walk = WalkFramePointers(stack, static_cast<uint32_t>(context.Eip),
                                 static_cast<uint32_t>(context.Ebp));
        // A call through a bad pointer faults before the callee's prologue:
        // the caller's return address is still at the stack pointer, and
        // its frame pointer is the caller's own.
        uint32_t pushed = 0;
        // For a call through a null pointer, Eip and the accessed address are both 0 and no module
        // holds them, so the word at esp becomes the second frame, between the fault and the
        // frames found through ebp. The walk must already hold its first frame for the insertion
        // point to exist.
        if (head.access != nullptr && head.accessed == context.Eip &&
            modules.Find(crashed.process, context.Eip) == nullptr &&
            ReadCopied(stack, context.Esp, pushed) && pushed != 0)
            walk.frames.insert(walk.frames.begin() + 1, pushed);
    }

    // Trimming comes before the texts are made, so the numbers FrameLines prints for frames left
    // out and for a recursion count only frames up to the entry.
    walk.frames.resize(FramesShown(crashed.process, modules, resolver, walk.frames));
    std::vector<std::string> texts, functions;
    // Only the frames shown are looked up: a recursion's middle is not.
    size_t shown = walk.frames.size();
    for (size_t i = 0; i < shown; ++i) {
        // These bounds must agree with the ones in FrameLines, which prints no text for the same
        // frames. With 100 frames, indices 32 to 91 are hidden, and FrameLines reports 60 left
        // out.
        bool hidden = shown > kInnermostFrames + kOutermostFrames && i >= kInnermostFrames &&
                      i < shown - kOutermostFrames && i > 2;
        std::string text, function;
        if (!hidden) {
            DescribeFrame(crashed.process, modules, resolver, walk.frames[i],
                          frames::WalkedFrameKind(static_cast<uint32_t>(i)), text, function);
        }
        // Hidden frames add empty strings, because FrameLines uses one index for texts, functions
        // and addresses alike.
        texts.push_back(std::move(text));
        functions.push_back(std::move(function));
    }
    for (const std::string& line : FrameLines(texts, functions, walk.frames)) report += line;
    if (!walk.stopped.empty()) report += WalkStoppedLine(walk.stopped);
    if (accessViolation) {
        AddressFacts facts;
        facts.address = head.accessed;
        // Without a match the pool facts keep their defaults, and HintLine goes on to the null
        // pointer case.
        FindInPool(crashed.process, modules, facts);
        report += HintLine(facts);
    }
    return report;
}

}  // namespace korvane::monitor
