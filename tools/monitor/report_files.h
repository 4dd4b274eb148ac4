// report_files.h - the --html and --json files of a run or a saved capture.
#ifndef KORVANE_MONITOR_REPORT_FILES_H
#define KORVANE_MONITOR_REPORT_FILES_H

#include <windows.h>

#include <mutex>
#include <string>

#include "monitor/output_files.h"
#include "report/capture.h"

namespace korvane::monitor {

// How a write of the report files went.
struct ReportWrite {
    enum class Outcome { Written, OutOfMemory, WriteFailed };
    Outcome outcome = Outcome::Written;
    std::wstring failedFile;  // WriteFailed: the first file that could not be written
    DWORD error = 0;          // WriteFailed: its system error
};

class ReportFiles {
public:
    ReportFiles(std::wstring htmlFile, std::wstring jsonFile);
    ~ReportFiles();
    ReportFiles(const ReportFiles&) = delete;
    ReportFiles& operator=(const ReportFiles&) = delete;

    // Opens the files' temporary files beside them up front, so that a bad
    // path fails before the run. False with the failing name and error when
    // one cannot be opened.
    bool Create(std::wstring& failedFile, DWORD& error);

    // Writes the capture into each file and renames it into place, once:
    // later calls write nothing. Safe to call from a console handler while
    // another call runs: the calls take turns. A file that cannot be
    // written (a full disk) keeps what it held before, and does not stop
    // the other one being written.
    ReportWrite Write(const report::Capture& capture);

    // Leaves both files as they were before the run: nothing is written.
    void Abandon();

    bool Wanted() const { return !htmlFile_.empty() || !jsonFile_.empty(); }

private:
    std::wstring htmlFile_, jsonFile_;
    ReplacedFile html_, json_;
    std::mutex mutex_;
};

}  // namespace korvane::monitor

#endif
