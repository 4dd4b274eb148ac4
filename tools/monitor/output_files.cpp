/*
 * Keeps output files from destroying other files, in two ways. FindClashingOutput compares the
 * identities of the names before anything is opened for writing, so that no output is also an
 * input or another output. ReplacedFile then writes to a temporary file beside the target and
 * renames it over the target when the content is complete. Its calls go Open, writes through the
 * handle, optionally PutInPlace, then Commit; Abandon drops what is not yet in place. An empty
 * `temporary_` means that there is nothing to rename or delete.
 */
#include "monitor/output_files.h"

#include <cwctype>
#include <optional>

namespace korvane::monitor {

namespace {
// What makes two names the same file: for an existing disk file its volume
// and index, else its full path in lower case.
struct FileIdentity {
    bool exists = false;
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    std::wstring fullPath;

    bool operator==(const FileIdentity& other) const {
        // An existing file has no fullPath set and a missing one has no index, so the two kinds
        // never match.
        if (exists != other.exists) return false;
        if (exists)
            return volume == other.volume && indexHigh == other.indexHigh &&
                   indexLow == other.indexLow;
        return fullPath == other.fullPath;
    }
};

std::wstring FullPath(const std::wstring& path) {
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    // The first call counts the terminating zero and the second does not: for an 8-character path
    // they return 9 and 8, and the resize below cuts the zero off.
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
    full.resize(length);
    return full;
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// No identity for a device (NUL, CON, a pipe): writing one twice, or
// reading and writing one, destroys no file.
std::optional<FileIdentity> IdentityOf(const std::wstring& path) {
    FileIdentity identity;
    // Access 0 asks for the file's information only, not its content. The backup flag lets a
    // directory open as well.
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        identity.fullPath = Lower(FullPath(path));
        return identity;
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    bool disk =
        GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    if (!disk) return std::nullopt;
    identity.exists = true;
    identity.volume = information.dwVolumeSerialNumber;
    identity.indexHigh = information.nFileIndexHigh;
    identity.indexLow = information.nFileIndexLow;
    return identity;
}

std::wstring Describe(const NamedFile& file) {
    return file.option.empty() ? file.path : file.option + L" " + file.path;
}
}  // namespace

std::wstring FindClashingOutput(const std::vector<NamedFile>& inputs,
                                const std::vector<NamedFile>& outputs) {
    std::vector<std::pair<const NamedFile*, FileIdentity>> seen;
    for (const NamedFile& input : inputs) {
        std::optional<FileIdentity> identity = IdentityOf(input.path);
        // An input that does not exist has no content that an output could cut.
        if (identity && identity->exists) seen.emplace_back(&input, *identity);
    }
    for (const NamedFile& output : outputs) {
        std::optional<FileIdentity> identity = IdentityOf(output.path);
        if (!identity) continue;
        for (const auto& [earlier, earlierIdentity] : seen)
            if (earlierIdentity == *identity)
                return Describe(output) + L" is the same file as " + Describe(*earlier);
        // Added after the comparison, so that an output meets only the inputs and the outputs
        // before it. If --html and --json name one file, the message is about --json.
        seen.emplace_back(&output, *identity);
    }
    return L"";
}

std::wstring FindProgramFile(const std::wstring& program) {
    wchar_t found[MAX_PATH * 4];
    DWORD length = SearchPathW(nullptr, program.c_str(), L".exe", sizeof found / sizeof *found,
                               found, nullptr);
    // A result as large as the buffer or larger is the size needed, not a path that was stored.
    if (length == 0 || length >= sizeof found / sizeof *found) return L"";
    return std::wstring(found, length);
}

ReplacedFile::~ReplacedFile() { Abandon(); }

DWORD ReplacedFile::Open(const std::wstring& target) {
    Abandon();
    target_ = target;
    // Opening the target itself, without cutting it, tells a device from a
    // disk file and finds a read-only file or a missing folder before the run.
    HANDLE existing = CreateFileW(target.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        if (GetFileType(existing) != FILE_TYPE_DISK) {
            // A device is written directly; `temporary_` stays empty, so no rename follows.
            handle_ = existing;
            return 0;
        }
        CloseHandle(existing);
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        // Only a missing file in an existing folder may go on to be created.
        return GetLastError();
    }
    // In the target's folder, so the rename stays on one volume. The process ID keeps two monitors
    // with the same target apart.
    temporary_ = target + L".korvane-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    // Shared for deletion, so that it can be renamed into place while open.
    handle_ = CreateFileW(temporary_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // Otherwise Abandon would delete a file that this object did not create.
        temporary_.clear();
        return error;
    }
    return 0;
}

DWORD ReplacedFile::PutInPlace() {
    // Also makes a second call harmless: Commit may follow a PutInPlace that already renamed the
    // file.
    if (!IsOpen() || temporary_.empty()) return 0;
    if (!FlushFileBuffers(handle_) ||
        !MoveFileExW(temporary_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return GetLastError();
    // The handle stays open and now refers to the target; with the name cleared, Abandon leaves
    // the target alone.
    temporary_.clear();
    return 0;
}

DWORD ReplacedFile::Commit() {
    if (!IsOpen()) return 0;
    // Renames before closing, since PutInPlace flushes through the open handle.
    DWORD error = temporary_.empty() ? 0 : PutInPlace();
    Close();
    if (error != 0) Abandon();
    return error;
}

void ReplacedFile::Abandon() {
    Close();
    if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
    temporary_.clear();
}

void ReplacedFile::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    // Reset so that Commit, Abandon and the destructor can follow one another without closing a
    // handle twice.
    handle_ = INVALID_HANDLE_VALUE;
}

}  // namespace korvane::monitor
