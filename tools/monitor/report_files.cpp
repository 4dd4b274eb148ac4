#include "monitor/report_files.h"

#include <algorithm>
#include <new>

#include "report/capture_json.h"
#include "report/page/html_page.h"

namespace korvane::monitor {

namespace {
// The whole of `bytes` from the file's start, and nothing after it; the
// error that stopped it, or 0. Only a disk file can be cut to its end or
// flushed: a device (NUL, say) refuses both and is no failure.
DWORD Replace(HANDLE file, const std::string& bytes) {
    bool disk = GetFileType(file) == FILE_TYPE_DISK;
    if (disk && SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return GetLastError();
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        // `WriteFile` takes a 32-bit count, so the data goes out in pieces of at most 16 MiB: 40
        // MiB is written as 16, 16 and 8.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return GetLastError();
        // Success without progress would otherwise repeat this loop forever.
        if (written == 0) return ERROR_WRITE_FAULT;
        done += written;
    }
    // Cuts at the current position: 900 bytes written over an earlier 1000 drop the old last 100.
    if (disk && (!SetEndOfFile(file) || !FlushFileBuffers(file))) return GetLastError();
    return 0;
}

// Writes the file and puts it in place, or leaves the old one; records the
// first file that failed.
void ReplaceNoting(ReplacedFile& file, const std::string& bytes, ReportWrite& result) {
    if (!file.IsOpen()) return;
    DWORD error = Replace(file.Handle(), bytes);
    if (error == 0)
        error = file.Commit();
    else
        file.Abandon();
    if (error == 0 || result.outcome == ReportWrite::Outcome::WriteFailed) return;
    result.outcome = ReportWrite::Outcome::WriteFailed;
    result.failedFile = file.Target();
    result.error = error;
}

std::string PageTitle(const report::Capture& capture) {
    return "Korvane memory report: " + capture.source;
}
}  // namespace

ReportFiles::ReportFiles(std::wstring htmlFile, std::wstring jsonFile)
    : htmlFile_(std::move(htmlFile)), jsonFile_(std::move(jsonFile)) {}

ReportFiles::~ReportFiles() = default;

bool ReportFiles::Create(std::wstring& failedFile, DWORD& error) {
    for (auto [name, file] : {std::pair{&htmlFile_, &html_}, std::pair{&jsonFile_, &json_}}) {
        if (name->empty()) continue;
        error = file->Open(*name);
        if (error != 0) {
            failedFile = *name;
            Abandon();
            return false;
        }
    }
    return true;
}

void ReportFiles::Abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    html_.Abandon();
    json_.Abandon();
}

ReportWrite ReportFiles::Write(const report::Capture& capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReportWrite result;
    try {
        std::string json = report::CaptureToJson(capture);
        ReplaceNoting(json_, json, result);
        if (html_.IsOpen())
            ReplaceNoting(html_, report::RenderHtmlPage(json, PageTitle(capture)), result);
    } catch (const std::bad_alloc&) {
        html_.Abandon();
        json_.Abandon();
        if (result.outcome == ReportWrite::Outcome::Written)
            result.outcome = ReportWrite::Outcome::OutOfMemory;
    }
    return result;
}

}  // namespace korvane::monitor
