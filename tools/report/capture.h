// capture.h - what a capture of Korvane's debugger output holds once parsed:
// the reports it saw (snapshots) and every other message (the log).
#ifndef KORVANE_REPORT_CAPTURE_H
#define KORVANE_REPORT_CAPTURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::report {

// One line of an allocation report's table.
struct CallSite {
    uint32_t file = 0;  // index into Capture::fileNames: a long run repeats few names
    int32_t line = 0;
    int32_t maxBlock = 0;
    int32_t blocks = 0;
    int32_t total = 0;
    int32_t totalBefore = 0;
};

// One "chunk = ..." line of a pool report. The ratios may be NaN when the
// text said so.
struct PoolChunk {
    int32_t chunk = 0;
    int32_t size = 0;
    int32_t allocated = 0;
    int32_t free = 0;
    double utilisation = 0;
    double fragmentation = 0;
};

struct PoolReport {
    std::vector<PoolChunk> chunks;  // in the report's order
    std::optional<int32_t> totalAllocated;
    std::optional<int32_t> totalFree;
    std::optional<double> totalUtilisation;
    std::optional<double> totalFragmentation;
    std::optional<int32_t> usedPageBytes;
};

enum class SnapshotKind { Allocation, Pool };
enum class TableForm { None, Tab, Prose };

struct Snapshot {
    SnapshotKind kind = SnapshotKind::Allocation;
    std::optional<std::string> label;  // the sender's last other message before it
    std::optional<int64_t> timeMs;     // arrival of its first line, when seen live
    std::optional<uint32_t> pid;
    bool complete = false;  // every part of the report arrived, in order
    int64_t skippedRows = 0;
    TableForm form = TableForm::None;
    std::vector<CallSite> sites;
    std::optional<int32_t> allocated;  // "allocated %d bytes"
    std::optional<int32_t> pow2;       // "pow2 allocator has used %d bytes"
    std::optional<int32_t> sizeClass;  // "smart ass allocator has used %d bytes"
    std::optional<PoolReport> pool;
};

// One frame line of a leak group: "    FILE(LINE): FUNCTION", or for a
// frame without a source line "    MODULE+0xOFFSET: FUNCTION" (module and
// offset set, file empty) or "    ?+0xADDRESS: ?" outside every module
// (address set).
struct LeakFrame {
    std::string file;
    int32_t line = 0;
    std::string function;
    std::optional<std::string> module;
    std::optional<uint32_t> offset;
    std::optional<uint32_t> address;
};

// A group's "data at 0xADDRESS: HH ...  TEXT" line: the first bytes of its
// first block.
struct LeakData {
    uint32_t address = 0;
    std::string bytes;  // the bytes themselves, at most 32
    std::string text;   // as the report printed them, '.' for the unprintable
};

// "leak K of G: N blocks, B bytes, allocation number(s) A [to Z], thread T"
// and the lines under it. A group of one block has lastNumber == firstNumber.
// Its figures are unsigned 32-bit in the report; blocks and bytes are wider,
// since groups that print the same are added up (leak_groups.h).
struct LeakGroup {
    uint32_t index = 0;  // K
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    uint32_t firstNumber = 0;
    uint32_t lastNumber = 0;
    uint32_t thread = 0;
    bool walked = true;  // false: "(no call stack: ...)"
    std::vector<LeakFrame> frames;
    std::optional<LeakData> data;
};

// The checked DLL's leak report at a process's exit (or at a FreeLibrary).
struct LeakReport {
    std::optional<int64_t> timeMs;  // arrival of its first line, when seen live
    std::optional<uint32_t> pid;
    bool complete = false;  // every announced group arrived whole, in order
    // "leaks: N blocks, B bytes, G call stacks"; all 0 after "no leaks".
    std::optional<uint32_t> blocks, bytes, callStacks;
    std::vector<LeakGroup> groups;
    std::optional<uint32_t> runtimeBlocks, runtimeBytes;  // "held by the run-time library"
    std::optional<uint32_t> unrecorded;                   // "unrecorded blocks: N"
    bool heapNotListed = false;                           // "heap blocks not listed: ..."
    int64_t skippedLines = 0;                             // its lines whose figures did not parse
};

// A line that belongs to no report, as it came (line end included).
struct LogEntry {
    std::optional<int64_t> timeMs;
    std::optional<uint32_t> pid;
    std::string text;
};

// One frame of a crash report: "    FILE(LINE): FUNCTION",
// "    MODULE+0xOFFSET: FUNCTION", or "    ?+0xADDRESS: ?" outside any module.
struct CrashFrame {
    std::optional<uint32_t> address;  // the last form's
    std::optional<std::string> module;
    std::optional<uint32_t> offset;
    std::optional<std::string> file;
    std::optional<int32_t> line;
    std::string function;
};

// korvane-monitor's report of a process that died of an exception: its
// head line, the faulting thread's frames, and the lines after them.
struct Crash {
    std::optional<int64_t> timeMs;
    uint32_t process = 0;
    uint32_t thread = 0;
    uint32_t code = 0;
    std::string name;                        // "access violation", ...
    std::optional<std::string> access;       // "reading", "writing", "executing"
    std::optional<uint32_t> address;         // the address the access violation touched
    uint32_t at = 0;                         // the exception's address
    std::vector<CrashFrame> frames;          // as shown: a deep stack's middle is left out
    uint32_t leftOut = 0;                    // "... N frames left out ..."
    std::optional<std::string> selfCalling;  // "(FUNCTION calls itself N times)"
    uint32_t selfCalls = 0;
    std::optional<std::string> stopped;  // "(stack walk stopped: REASON)"
    std::optional<std::string> hint;     // without its line end
    std::string head;                    // the head line, without its line end
};

struct Capture {
    std::string source;       // file name, or the program's command line
    int64_t skippedRows = 0;  // over all snapshots
    std::vector<LogEntry> log;
    std::vector<Snapshot> snapshots;  // in the order they began
    std::vector<LeakReport> leaks;    // in the order they began
    std::vector<Crash> crashes;       // in the order they came
    std::vector<std::string> fileNames;
};

}  // namespace korvane::report

#endif
