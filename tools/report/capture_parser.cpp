/*
 * Rebuilds reports from a stream of debugger output in which several processes may interleave.
 * Text from a file is cut into lines and split from its pid prefix, live messages bring their pid
 * along, and both end in AddLine, which offers the line to the crash, leak and allocation or pool
 * handlers in turn and logs what none of them takes. Each sender has its own state: indexes of its
 * open reports, the phase each has reached and whether anything came out of order. Finish hands
 * over the result and must be called to get a last line that has no line end.
 */
#include "report/capture_parser.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "module/report_forms.h"
#include "report/crash_line.h"
#include "report/leak_groups.h"
#include "report/leak_line.h"
#include "symbols/frame_forms.h"

namespace korvane::report {

namespace {
constexpr size_t kCutLineLength =
    forms::kTableLineBytes - 1;  // the library's row buffer less its zero
// The bound on the number of senders never drops below this after a clean-up in SenderOf.
constexpr size_t kMaxIdleSenders = 1024;

// A frame line of either form (frame_forms.h); module "?" is an address
// outside every module.
LeakFrame LeakFrameOf(const LeakLine& line) {
    // For an address outside every module the recogniser's offset field holds the address itself,
    // which is why it is copied to a different field here.
    LeakFrame frame;
    frame.function = std::string(line.function);
    if (line.module.empty()) {
        frame.file = std::string(line.file);
        frame.line = line.line;
    } else if (line.module == frames::kUnresolved) {
        frame.address = line.offset;
    } else {
        frame.module = std::string(line.module);
        frame.offset = line.offset;
    }
    return frame;
}

// "[PID] " at the start of `text`: the pid, and the text after it.
bool SplitPidPrefix(std::string_view text, uint32_t& pid, std::string_view& rest) {
    // The shortest prefix is four characters, as in "[1] ".
    if (text.size() < 4 || text[0] != '[') return false;
    size_t close = text.find(']', 1);
    // With the bracket at 11 or before there are at most ten digits, enough for 4294967295, and
    // the sum below cannot overflow its 64 bits.
    if (close == std::string_view::npos || close == 1 || close > 11 || close + 1 >= text.size() ||
        text[close + 1] != ' ')
        return false;
    uint64_t value = 0;
    for (size_t at = 1; at < close; ++at) {
        // The unsigned result makes a character below '0' wrap to a huge number, so the single
        // test rejects characters on both sides of the digits.
        unsigned digit = static_cast<unsigned char>(text[at]) - '0';
        if (digit > 9) return false;
        value = value * 10 + digit;
    }
    // Ten digits can still be too many: 9999999999 passes the loop but is no 32-bit pid.
    if (value > UINT32_MAX) return false;
    pid = static_cast<uint32_t>(value);
    rest = text.substr(close + 2);
    return true;
}

std::string_view WithoutLineEnd(std::string_view text) {
    // The line feed has to go first to uncover the carriage return before it. One of each is
    // removed at most, so further ones stay part of the text.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}
}  // namespace

CaptureParser::CaptureParser(std::string source) { capture_.source = std::move(source); }

// The text may be split anywhere between calls, even inside a line: an unfinished tail waits in
// pending_ until a later call brings its line feed or Finish takes it.
void CaptureParser::AddText(std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            pending_.append(text);
            return;
        }
        std::string_view line = text.substr(0, end + 1);
        text.remove_prefix(end + 1);
        // A line that lies wholly in this text is passed on as a view without a copy; only one
        // that began in an earlier call has to be joined.
        if (pending_.empty()) {
            AddFileLine(line, true);
        } else {
            pending_.append(line);
            std::string whole;
            // The line is moved out before it is parsed, so that pending_ is empty for the next
            // line and the views made from this one point at a string that nothing else changes.
            whole.swap(pending_);
            AddFileLine(whole, true);
        }
    }
}

void CaptureParser::AddFileLine(std::string_view text, bool terminated) {
    for (;;) {
        uint32_t pid = 0;
        std::string_view rest;
        // The prefix is looked for on every pass, because what follows a cut table line is a new
        // message and may bring its own. A line without a prefix is counted to the last pid that
        // was seen.
        if (SplitPidPrefix(text, pid, rest)) {
            filePid_ = pid;
            text = rest;
        }
        Line line;
        line.pid = filePid_;
        line.text = text;
        line.body = terminated ? WithoutLineEnd(text) : text;
        line.terminated = terminated;
        // A cut table line runs on into the next message.
        if (line.body.size() > kCutLineLength && InTable(SenderOf(line.pid))) {
            // Only the cut part goes in as an unterminated line, which AddLine counts as skipped.
            // The loop then treats the remainder as a fresh line, so the message glued to it is
            // not lost.
            line.body = line.text = text.substr(0, kCutLineLength);
            line.terminated = false;
            AddLine(line);
            text.remove_prefix(kCutLineLength);
            continue;
        }
        AddLine(line);
        return;
    }
}

// Unlike AddText, this keeps nothing back: a message without a line end is handled at once as an
// unterminated line, and the next message does not continue it.
void CaptureParser::AddMessage(std::string_view text, std::optional<int64_t> timeMs,
                               std::optional<uint32_t> pid) {
    if (text.empty()) return;
    while (!text.empty()) {
        size_t end = text.find('\n');
        Line line;
        line.timeMs = timeMs;
        line.pid = pid;
        line.terminated = end != std::string_view::npos;
        line.text = line.terminated ? text.substr(0, end + 1) : text;
        line.body = line.terminated ? WithoutLineEnd(line.text) : line.text;
        text.remove_prefix(line.text.size());
        AddLine(line);
    }
}

CaptureParser::Sender& CaptureParser::SenderOf(std::optional<uint32_t> pid) {
    auto found = senders_.find(pid);
    if (found != senders_.end()) return found->second;
    // Text can name any number of pids: past a bound, senders with no open
    // report are forgotten (and with them only their next label).
    // The bound doubles past senders with open reports, so that each pass
    // over them is paid for by as many new ones.
    if (senders_.size() >= senderBound_) {
        // A sender whose snapshot or crash is still open has to stay, because its index is the
        // only link from later lines to that report.
        for (auto it = senders_.begin(); it != senders_.end();)
            it = it->second.open < 0 && it->second.crash < 0 ? senders_.erase(it) : std::next(it);
        // If 1024 senders all have open reports, the bound becomes 2048; once a later pass leaves
        // only a few, it falls back to 1024.
        senderBound_ = std::max(kMaxIdleSenders, 2 * senders_.size());
    }
    return senders_[pid];
}

// The phase alone does not tell, since Close also leaves it at Table for a sender with nothing
// open.
bool CaptureParser::InTable(const Sender& sender) const {
    return sender.open >= 0 && sender.phase == Phase::Table &&
           capture_.snapshots[static_cast<size_t>(sender.open)].kind == SnapshotKind::Allocation;
}

void CaptureParser::AddLine(const Line& line) {
    // Looked up once and handed down: a further SenderOf call could erase entries while this
    // reference is in use.
    Sender& sender = SenderOf(line.pid);
    // A table line cut at the library's buffer, or by the end of the
    // capture: its figures cannot be trusted.
    bool cut = line.body.size() == kCutLineLength || finishing_;
    if (!line.terminated && cut && InTable(sender)) {
        Skip(sender);
        return;
    }
    // The order matters. A line taken as part of a crash never reaches AddLeakLine, so it does not
    // end an open leak report, whereas a line that AddLeakLine turns down does. An open snapshot
    // is ended by neither and goes on after log lines in between.
    if (AddCrashReportLine(line, sender)) return;
    if (AddLeakLine(line, sender)) return;
    ReportLine recognised = RecogniseLine(line.body);
    if (!AddReportLine(line, recognised, sender)) AddLog(line, sender);
}

bool CaptureParser::AddCrashReportLine(const Line& line, Sender& sender) {
    if (sender.crash >= 0) {
        bool ended = false;
        if (AddCrashLine(line.body, capture_.crashes[static_cast<size_t>(sender.crash)], ended)) {
            if (ended) sender.crash = -1;
            return true;
        }
        // The line did not continue the crash, so the crash is over, but the same line may still
        // be the head of another one and is tried as such below.
        sender.crash = -1;
    }
    Crash crash;
    if (!ParseCrashHead(line.body, crash)) return false;
    crash.timeMs = line.timeMs;
    crash.head = std::string(line.body);
    // An index is kept and not a pointer, because adding to the vector can move its elements.
    sender.crash = static_cast<int>(capture_.crashes.size());
    capture_.crashes.push_back(std::move(crash));
    return true;
}

// Returns false when the line is no part of a report, which makes AddLine log it.
bool CaptureParser::AddReportLine(const Line& line, const ReportLine& recognised, Sender& sender) {
    switch (recognised.kind) {
    case LineKind::Other:
        return false;
    case LineKind::Header:
        // A new header shows that the previous report was never finished, so that one is closed as
        // incomplete.
        Close(sender, false);
        Open(line, SnapshotKind::Allocation, TableForm::Tab, true, sender);
        return true;
    case LineKind::TabRow:
    case LineKind::ProseRow: {
        TableForm form = recognised.kind == LineKind::TabRow ? TableForm::Tab : TableForm::Prose;
        if (InTable(sender)) {
            // The library never mixes the two forms in one table.
            TableForm open = OpenSnapshot(sender).form;
            if (open != TableForm::None && open != form) return false;
        } else if (!recognised.parsed) {
            return false;  // tabs alone do not make a log line a report
        }
        AddRow(line, recognised, form, sender);
        return true;
    }
    case LineKind::Allocated:
        AddClosingLine(line, recognised, Phase::Closing1, sender);
        return true;
    case LineKind::Pow2:
        AddClosingLine(line, recognised, Phase::Closing2, sender);
        return true;
    case LineKind::SizeClass:
        AddClosingLine(line, recognised, Phase::Closing3, sender);
        return true;
    case LineKind::PoolTitle:
    case LineKind::Chunk:
    case LineKind::PoolTotals:
    case LineKind::UsedPages:
        AddPoolLine(line, recognised, sender);
        return true;
    }
    return false;
}

// A tab row outside a table means its header was missed: the snapshot is opened all the same to
// keep the rows, but marked as broken so that it cannot end up complete.
void CaptureParser::AddRow(const Line& line, const ReportLine& recognised, TableForm form,
                           Sender& sender) {
    if (!InTable(sender)) {
        Close(sender, false);
        // A prose table has no header: its first row is its start.
        Open(line, SnapshotKind::Allocation, form, form == TableForm::Prose, sender);
    }
    Snapshot& snapshot = OpenSnapshot(sender);
    snapshot.form = form;
    if (!recognised.parsed) {
        Skip(sender);
        return;
    }
    CallSite site = recognised.site;
    // Sites hold a position in the shared name table, so the recognised name is replaced by its
    // index here.
    site.file = FileIndex(recognised.file);
    snapshot.sites.push_back(site);
}

void CaptureParser::AddClosingLine(const Line& line, const ReportLine& recognised, Phase phase,
                                   Sender& sender) {
    // Closing lines may only move forward. A second "allocated" line, or one that comes after the
    // pow2 line, therefore starts a new snapshot instead of overwriting a figure.
    bool fits = sender.open >= 0 && OpenSnapshot(sender).kind == SnapshotKind::Allocation &&
                sender.phase < phase;
    if (!fits) {
        Close(sender, false);
        Open(line, SnapshotKind::Allocation, TableForm::None, false, sender);
    }
    // Detects a missing line: going from Table straight to Closing2 skips Closing1 and breaks the
    // report. This relies on Table and the three closing phases being consecutive enumerators in
    // that order.
    if (static_cast<int>(phase) != static_cast<int>(sender.phase) + 1) sender.broken = true;
    sender.phase = phase;
    // The phase has already moved on, so a line with unreadable figures does not make the next
    // closing line look out of order.
    if (!recognised.parsed) {
        Skip(sender);
        return;
    }
    Snapshot& snapshot = OpenSnapshot(sender);
    std::optional<int32_t>& field = phase == Phase::Closing1   ? snapshot.allocated
                                    : phase == Phase::Closing2 ? snapshot.pow2
                                                               : snapshot.sizeClass;
    field = recognised.value;
}

void CaptureParser::AddPoolLine(const Line& line, const ReportLine& recognised, Sender& sender) {
    LineKind kind = recognised.kind;
    bool hasPool = sender.open >= 0 && OpenSnapshot(sender).pool.has_value();
    bool fits;
    if (kind == LineKind::PoolTitle || (kind == LineKind::Chunk && !hasPool)) {
        // The pool report that ends an allocation report, or a pool report alone.
        fits = sender.open >= 0 && !hasPool && sender.phase <= Phase::Closing3;
    } else if (kind == LineKind::Chunk) {
        // A chunk after the totals belongs to another pool report, so it does not fit and opens a
        // new one.
        fits = sender.phase == Phase::Pool;
    } else {
        // Totals or used pages can arrive when the title and chunks were lost. They are still
        // attached to an open allocation report, which is marked as broken further down.
        fits = hasPool ? sender.phase >= Phase::Pool
                       : sender.open >= 0 && sender.phase <= Phase::Closing3;
        if (kind == LineKind::PoolTotals && sender.phase == Phase::PoolTotals) fits = false;
    }
    // When the line fits, the pool becomes part of the open allocation snapshot; otherwise it gets
    // a snapshot of kind Pool. Only a title counts as a proper start.
    if (!fits) {
        Close(sender, false);
        Open(line, SnapshotKind::Pool, TableForm::None, kind == LineKind::PoolTitle, sender);
    }
    Snapshot& snapshot = OpenSnapshot(sender);
    if (!snapshot.pool) {
        snapshot.pool.emplace();
        // A table's pool report follows its three closing lines.
        if (snapshot.kind == SnapshotKind::Allocation && sender.phase != Phase::Closing3)
            sender.broken = true;
        if (kind != LineKind::PoolTitle) sender.broken = true;
        sender.phase = Phase::Pool;
    }
    if (kind == LineKind::UsedPages && sender.phase != Phase::PoolTotals) sender.broken = true;
    if (kind == LineKind::PoolTotals) sender.phase = Phase::PoolTotals;
    if (!recognised.parsed) {
        Skip(sender);
    } else if (kind == LineKind::Chunk) {
        snapshot.pool->chunks.push_back(recognised.chunk);
    } else if (kind == LineKind::PoolTotals) {
        snapshot.pool->totalAllocated = recognised.totalAllocated;
        snapshot.pool->totalFree = recognised.totalFree;
        snapshot.pool->totalUtilisation = recognised.totalUtilisation;
        snapshot.pool->totalFragmentation = recognised.totalFragmentation;
    } else if (kind == LineKind::UsedPages) {
        snapshot.pool->usedPageBytes = recognised.value;
    }
    // The used pages line is the last of a report, and this is the only place where a snapshot can
    // be closed as complete. One that never gets this far keeps complete at false.
    if (kind == LineKind::UsedPages) Close(sender, !sender.broken);
}

void CaptureParser::AddLog(const Line& line, Sender& sender) {
    capture_.log.push_back(LogEntry{line.timeMs, line.pid, std::string(line.text)});
    // The latest non-empty log line of a sender waits here as the label of that sender's next
    // snapshot. Blank lines do not replace it.
    if (!line.body.empty()) sender.labelCandidate = std::string(line.body);
}

// An unreadable group line counts too, so that the lines under it are still recognised as its own
// and skipped rather than logged.
bool CaptureParser::InLeakGroup(const Sender& sender) const {
    return sender.leak >= 0 && sender.leakPhase == LeakPhase::Groups &&
           (sender.leakInBadGroup ||
            !capture_.leaks[static_cast<size_t>(sender.leak)].groups.empty());
}

bool CaptureParser::AddLeakLine(const Line& line, Sender& sender) {
    LeakLine recognised = RecogniseLeakLine(line.body, InLeakGroup(sender));
    switch (recognised.kind) {
    case LeakLineKind::Other:
        // Leak reports are unbroken runs of lines: anything else from the same sender ends the
        // open one, and the line then goes on to the other handlers.
        CloseLeak(sender);
        return false;
    case LeakLineKind::Group:
    case LeakLineKind::Frame:
    case LeakLineKind::NoStack:
    case LeakLineKind::Data:
        AddLeakGroupLine(line, recognised, sender);
        break;
    default:
        AddLeakFigures(line, recognised, sender);
        break;
    }
    // The state is brought up to date after every line and not just at the end, so that a copy
    // taken by Collected in mid-report has the right complete flag.
    if (sender.leak >= 0) NoteLeakState(sender);
    return true;
}

// The lines around the groups: the fault lines, the summary and the
// run-time line.
void CaptureParser::AddLeakFigures(const Line& line, const LeakLine& recognised, Sender& sender) {
    bool inPrelude = sender.leak >= 0 && sender.leakPhase == LeakPhase::Prelude;
    LeakLineKind kind = recognised.kind;
    if (kind == LeakLineKind::Runtime) {
        // The run-time line comes after the groups. With no report open, or one still before its
        // summary, the start was missed, and the figures go into a new report that cannot be
        // complete.
        if (sender.leak < 0 || inPrelude) OpenLeak(line, sender, LeakPhase::Trailer, false);
    } else if (!inPrelude) {
        // Any other figure belongs before the groups, so when it comes after a summary it starts
        // the next report.
        OpenLeak(line, sender, LeakPhase::Prelude, true);
    }
    // Taken only now, because opening a report adds to the vector and could leave an earlier
    // reference dangling.
    LeakReport& report = capture_.leaks[static_cast<size_t>(sender.leak)];
    if (!recognised.parsed) {
        SkipLeakLine(sender);
    } else if (kind == LeakLineKind::HeapNotListed) {
        // The "not listed" line is expected once and ahead of the unrecorded count; a repeat or a
        // later arrival breaks the report.
        if (report.heapNotListed || report.unrecorded) sender.leakBroken = true;
        report.heapNotListed = true;
    } else if (kind == LeakLineKind::Unrecorded) {
        if (report.unrecorded) sender.leakBroken = true;
        report.unrecorded = recognised.figures[0];
    } else if (kind == LeakLineKind::Runtime) {
        report.runtimeBlocks = recognised.figures[0];
        report.runtimeBytes = recognised.figures[1];
    } else {
        const uint32_t* figures = recognised.figures;  // all 0 for "no leaks"
        report.blocks = figures[0];
        report.bytes = figures[1];
        report.callStacks = figures[2];
    }
    // The phase moves on even if the summary's figures did not parse, so the groups below it still
    // join this report.
    if (kind == LeakLineKind::Summary) sender.leakPhase = LeakPhase::Groups;
    if (kind == LeakLineKind::NoLeaks) sender.leakPhase = LeakPhase::Trailer;
    if (kind == LeakLineKind::Runtime) CloseLeak(sender);
}

// A group's first line, or one of the lines under it.
void CaptureParser::AddLeakGroupLine(const Line& line, const LeakLine& recognised, Sender& sender) {
    if (recognised.kind == LeakLineKind::Group) {
        if (sender.leak < 0 || sender.leakPhase != LeakPhase::Groups)
            OpenLeak(line, sender, LeakPhase::Groups, false);
        LeakReport& report = capture_.leaks[static_cast<size_t>(sender.leak)];
        // Each group ends with its data line, so a new group after one without it shows that lines
        // were lost.
        if (!report.groups.empty() && !report.groups.back().data) sender.leakBroken = true;
        // Set for every group line, so the lines under an unreadable group are skipped and not
        // added to the good group before it.
        sender.leakInBadGroup = !recognised.parsed;
        if (!recognised.parsed) {
            SkipLeakLine(sender);
            return;
        }
        // Groups are numbered from 1: with two stored, the next has to be number 3. Its announced
        // count must also match the summary, and a missing summary counts as a mismatch.
        if (recognised.group.index != report.groups.size() + 1 ||
            report.callStacks != recognised.groupCount)
            sender.leakBroken = true;
        report.groups.push_back(recognised.group);
        return;
    }
    if (sender.leakInBadGroup || !recognised.parsed) {
        SkipLeakLine(sender);
        return;
    }
    // Needs at least one stored group. RecogniseLeakLine is told through InLeakGroup whether there
    // is one before it names a line a frame, a missing stack or data.
    LeakGroup& group = capture_.leaks[static_cast<size_t>(sender.leak)].groups.back();
    if (group.data) sender.leakBroken = true;  // nothing follows the data line
    if (recognised.kind == LeakLineKind::Frame) {
        group.frames.push_back(LeakFrameOf(recognised));
    } else if (recognised.kind == LeakLineKind::NoStack) {
        // A group has either frames or one "no call stack" line, so having both, or the line
        // twice, breaks the report.
        if (!group.frames.empty() || !group.walked) sender.leakBroken = true;
        group.walked = false;
    } else {
        group.data = recognised.data;
    }
}

LeakReport& CaptureParser::OpenLeak(const Line& line, Sender& sender, LeakPhase phase,
                                    bool atStart) {
    CloseLeak(sender);
    LeakReport report;
    report.timeMs = line.timeMs;
    report.pid = line.pid;
    sender.leak = static_cast<int>(capture_.leaks.size());
    sender.leakPhase = phase;
    // A report joined after its beginning is broken from the start and stays so, whatever follows.
    sender.leakBroken = !atStart;
    sender.leakInBadGroup = false;
    capture_.leaks.push_back(std::move(report));
    return capture_.leaks.back();
}

void CaptureParser::CloseLeak(Sender& sender) {
    if (sender.leak < 0) return;
    NoteLeakState(sender);
    sender.leak = -1;
}

// Complete so far: nothing out of order, and every announced group arrived
// with its data line.
void CaptureParser::NoteLeakState(Sender& sender) {
    LeakReport& report = capture_.leaks[static_cast<size_t>(sender.leak)];
    // Looking at the last group's data is enough, because AddLeakGroupLine has checked each
    // earlier one when its successor arrived. After "no leaks" the count is 0 and there are no
    // groups, which is whole.
    bool whole = report.callStacks &&
                 report.groups.size() == static_cast<size_t>(*report.callStacks) &&
                 (report.groups.empty() || report.groups.back().data);
    report.complete = whole && !sender.leakBroken;
}

void CaptureParser::SkipLeakLine(Sender& sender) {
    ++capture_.leaks[static_cast<size_t>(sender.leak)].skippedLines;
    sender.leakBroken = true;
}

// The caller closes an open snapshot first, since the sender's index is overwritten here.
void CaptureParser::Open(const Line& line, SnapshotKind kind, TableForm form, bool atStart,
                         Sender& sender) {
    Snapshot snapshot;
    snapshot.kind = kind;
    snapshot.form = form;
    snapshot.timeMs = line.timeMs;
    snapshot.pid = line.pid;
    snapshot.label = std::move(sender.labelCandidate);
    // Moving from an optional leaves it holding a value, so without the reset the sender's next
    // report would get a leftover label instead of none.
    sender.labelCandidate.reset();
    sender.open = static_cast<int>(capture_.snapshots.size());
    sender.phase = Phase::Table;
    sender.broken = !atStart;
    capture_.snapshots.push_back(std::move(snapshot));
}

void CaptureParser::Close(Sender& sender, bool complete) {
    if (sender.open < 0) return;
    OpenSnapshot(sender).complete = complete;
    sender.open = -1;
    sender.phase = Phase::Table;
    sender.broken = false;
}

// Counts the row for its snapshot and for the whole capture. Unlike SkipLeakLine it does not break
// the report: one with an unreadable row can still be complete, and skippedRows tells the
// difference.
void CaptureParser::Skip(Sender& sender) {
    if (sender.open >= 0) ++OpenSnapshot(sender).skippedRows;
    ++capture_.skippedRows;
}

// Needs an open snapshot, and the reference holds only until the next one is added to the vector.
Snapshot& CaptureParser::OpenSnapshot(Sender& sender) {
    return capture_.snapshots[static_cast<size_t>(sender.open)];
}

// Gives each distinct name the position it has in names_. That list becomes fileNames in the same
// order, so entries must not be removed or reordered while sites refer to them.
uint32_t CaptureParser::FileIndex(std::string_view name) {
    auto found = nameIndex_.find(name);
    if (found != nameIndex_.end()) return found->second;
    uint32_t index = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    nameIndex_.emplace(names_.back(), index);
    return index;
}

// Takes a copy and lets parsing go on; an unfinished line in pending_ is not in it. Repeated
// groups are merged in the copy only, because AddLeakGroupLine checks each group's number against
// how many are stored, and merging in capture_ would upset that.
Capture CaptureParser::Collected() const {
    Capture capture = capture_;
    capture.fileNames.assign(names_.begin(), names_.end());
    for (LeakReport& report : capture.leaks) MergeRepeatedGroups(report);
    return capture;
}

Capture CaptureParser::Finish() {
    if (!pending_.empty()) {
        std::string last;
        last.swap(pending_);
        // Makes AddLine treat an unterminated table row as cut: the capture may have stopped in
        // the middle of a number, such as 12 from 1234.
        finishing_ = true;
        AddFileLine(last, false);
    }
    Capture capture = std::move(capture_);
    // The names can be moved out because the whole parser is replaced just below, along with the
    // index that refers to them. The new one takes its source from the finished capture, as
    // capture_ has been emptied, and can be fed again.
    capture.fileNames.assign(std::make_move_iterator(names_.begin()),
                             std::make_move_iterator(names_.end()));
    for (LeakReport& report : capture.leaks) MergeRepeatedGroups(report);
    *this = CaptureParser(capture.source);
    return capture;
}

Capture ParseCapture(std::string_view text, std::string source) {
    CaptureParser parser(std::move(source));
    parser.AddText(text);
    return parser.Finish();
}

}  // namespace korvane::report
