// capture_parser.h - turns Korvane's debugger output into snapshots and a
// log, from a saved capture (text as korvane-monitor --out writes it) or
// live, one message at a time.
#ifndef KORVANE_REPORT_CAPTURE_PARSER_H
#define KORVANE_REPORT_CAPTURE_PARSER_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "report/capture.h"
#include "report/leak_line.h"
#include "report/report_line.h"

namespace korvane::report {

// How the reports are taken apart:
// - Each line is recognised by its text (report_line.h); a report is the
//   run of its lines from one sender (one pid, or the whole capture when
//   there are none), in the order the library writes them. Other lines in
//   between, from anyone, go to the log; a sender's reports never mix with
//   another's.
// - A table followed by its pool report is one "allocation" snapshot; a
//   pool report on its own is a "pool" snapshot. A line that cannot follow
//   what came before (a new header, a table row after the closing lines)
//   ends the open snapshot as incomplete and begins another.
// - A snapshot's label is the last log line of its sender since that
//   sender's previous snapshot began, without its line end.
// - The checked DLL's leak report is the run of its lines from one sender:
//   the fault lines, "no leaks" or the summary and its groups (each with
//   its frames and data line), then the run-time line. Any other line of
//   that sender ends it; it is complete when every group it announced
//   arrived whole and in order. Its lines do not go to the log. Groups
//   that print the same are one (leak_groups.h) in what Collected and
//   Finish give.
// - korvane-monitor's crash report is its head line and the indented
//   lines after it from the same sender, up to its hint line; any other
//   line of that sender ends it. Its lines do not go to the log.
// - A row (or closing or pool line) whose figures do not parse is skipped
//   and counted. So is a table line cut at 1,023 characters: the library
//   sends it without a line end; in a file its text runs on into the next
//   message, so a table line longer than that is split there. So is a
//   file's last table line when the file ends before its line end.
// - Memory grows with the input alone, and nothing is dropped: every line
//   ends up in a snapshot, the log, or a skipped count. Of more than 1,024
//   senders, those without an open report lose their label candidate.
class CaptureParser {
public:
    explicit CaptureParser(std::string source);

    // A saved capture, in pieces of any size: lines end at "\n" (a "\r"
    // before it is dropped), and a line may start with "[PID] ". A line
    // without that prefix in a capture that has them is taken as the rest
    // of its sender's message.
    void AddText(std::string_view text);

    // One debugger message as it arrived, from process `pid`, `timeMs`
    // after the program started.
    void AddMessage(std::string_view text, std::optional<int64_t> timeMs,
                    std::optional<uint32_t> pid);

    // Everything seen so far. Reports still open count as incomplete; the
    // parser can go on taking messages afterwards. A file's unterminated
    // last line is left out until Finish.
    Capture Collected() const;

    // The same, leaving the parser empty.
    Capture Finish();

private:
    struct Line {
        std::string_view body;  // without line end
        std::string_view text;  // as it came, line end included
        bool terminated = true;
        std::optional<int64_t> timeMs;
        std::optional<uint32_t> pid;
    };

    enum class Phase { Table, Closing1, Closing2, Closing3, Pool, PoolTotals };

    // Where a sender's leak report stands: before its summary (after a
    // fault line), among its groups, or after its last line but one.
    enum class LeakPhase { Prelude, Groups, Trailer };

    struct Sender {
        int open = -1;  // index of the snapshot being filled, or -1
        int leak = -1;  // index of the leak report still taking lines, or -1
        LeakPhase leakPhase = LeakPhase::Prelude;
        bool leakBroken = false;
        bool leakInBadGroup = false;  // a group line did not parse: its lines are skipped
        Phase phase = Phase::Table;
        bool broken = false;  // a part was missing or came out of order
        std::optional<std::string> labelCandidate;
        int crash = -1;  // index of the crash report still taking lines, or -1
    };

    void AddFileLine(std::string_view text, bool terminated);
    void AddLine(const Line& line);
    bool AddCrashReportLine(const Line& line, Sender& sender);
    bool AddReportLine(const Line& line, const ReportLine& recognised, Sender& sender);
    void AddRow(const Line& line, const ReportLine& recognised, TableForm form, Sender& sender);
    void AddClosingLine(const Line& line, const ReportLine& recognised, Phase phase,
                        Sender& sender);
    void AddPoolLine(const Line& line, const ReportLine& recognised, Sender& sender);
    void AddLog(const Line& line, Sender& sender);
    bool AddLeakLine(const Line& line, Sender& sender);
    void AddLeakFigures(const Line& line, const LeakLine& recognised, Sender& sender);
    void SkipLeakLine(Sender& sender);
    bool InLeakGroup(const Sender& sender) const;
    void AddLeakGroupLine(const Line& line, const LeakLine& recognised, Sender& sender);
    LeakReport& OpenLeak(const Line& line, Sender& sender, LeakPhase phase, bool atStart);
    void CloseLeak(Sender& sender);
    void NoteLeakState(Sender& sender);
    void Open(const Line& line, SnapshotKind kind, TableForm form, bool atStart, Sender& sender);
    void Close(Sender& sender, bool complete);
    void Skip(Sender& sender);
    Snapshot& OpenSnapshot(Sender& sender);
    uint32_t FileIndex(std::string_view name);
    bool InTable(const Sender& sender) const;
    Sender& SenderOf(std::optional<uint32_t> pid);

    Capture capture_;
    std::string pending_;              // a file's unterminated last line so far
    std::optional<uint32_t> filePid_;  // the last "[PID] " prefix seen in a file
    bool finishing_ = false;           // the file's last line, cut by its end
    std::map<std::optional<uint32_t>, Sender> senders_;
    size_t senderBound_ = 1024;      // the next size at which idle senders go
    std::deque<std::string> names_;  // stable storage for the keys below
    std::unordered_map<std::string_view, uint32_t> nameIndex_;
};

// A whole saved capture.
Capture ParseCapture(std::string_view text, std::string source);

}  // namespace korvane::report

#endif
