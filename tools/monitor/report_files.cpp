#include "monitor/report_files.h"

#include <algorithm>
#include <new>

#include "report/capture_json.h"
#ifdef KORVANE_HAVE_REPORT_PAGE
#include "report/page/html_page.h"
#endif

namespace korvane::monitor {

namespace {
HANDLE CreateReportFile(const std::wstring& name) {
    if (name.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The whole of `bytes` from the file's start, and nothing after it.
void Replace(HANDLE file, const std::string& bytes) {
    if (file == INVALID_HANDLE_VALUE) return;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) break;
        done += written;
    }
    SetEndOfFile(file);
    FlushFileBuffers(file);
}

std::string PageTitle(const report::Capture& capture) {
    return "Korvane memory report: " + capture.source;
}
}  // namespace

ReportFiles::ReportFiles(std::wstring htmlFile, std::wstring jsonFile)
    : htmlFile_(std::move(htmlFile)), jsonFile_(std::move(jsonFile)) {}

ReportFiles::~ReportFiles() {
    for (HANDLE file : {html_, json_})
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

bool ReportFiles::Create(std::wstring& failedFile, DWORD& error) {
    for (auto [name, handle] : {std::pair{&htmlFile_, &html_}, std::pair{&jsonFile_, &json_}}) {
        if (name->empty()) continue;
        *handle = CreateReportFile(*name);
        if (*handle == INVALID_HANDLE_VALUE) {
            failedFile = *name;
            error = GetLastError();
            return false;
        }
    }
    return true;
}

bool ReportFiles::Write(const report::Capture& capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        std::string json = report::CaptureToJson(capture);
        Replace(json_, json);
#ifdef KORVANE_HAVE_REPORT_PAGE
        if (html_ != INVALID_HANDLE_VALUE)
            Replace(html_, report::RenderHtmlPage(json, PageTitle(capture)));
#else
        (void)PageTitle;
#endif
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace korvane::monitor
