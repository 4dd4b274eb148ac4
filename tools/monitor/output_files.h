// output_files.h - the monitor's output files: checked against its inputs
// before anything is opened for writing, and written beside their place so
// that a run that fails leaves the old file as it was.
#ifndef KORVANE_MONITOR_OUTPUT_FILES_H
#define KORVANE_MONITOR_OUTPUT_FILES_H

#include <windows.h>

#include <string>
#include <vector>

namespace korvane::monitor {

// A file the monitor reads or writes, with the option that named it
// ("--json", "--from", or "the program").
struct NamedFile {
    std::wstring option;
    std::wstring path;
};

// The first output that is the same file as an input or an earlier output,
// as one line ("--json cap.txt is the same file as --from cap.txt"), or
// empty.
// Files that exist are compared by volume serial and file index, so that
// other spellings, short names and hard links are caught; an output that
// does not exist yet can only clash with another output, and is compared by
// its full path, without regard to case.
std::wstring FindClashingOutput(const std::vector<NamedFile>& inputs,
                                const std::vector<NamedFile>& outputs);

// The program file that CreateProcess would start for a command's first
// word, or "" when none is found.
std::wstring FindProgramFile(const std::wstring& program);

// An output written to a temporary file beside its place and renamed into
// place by Commit. A device (NUL, CON, a pipe) is written directly.
class ReplacedFile {
public:
    ReplacedFile() = default;
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // Opens the temporary file for `target`, after checking that an
    // existing target may be written. The system's error, or 0.
    DWORD Open(const std::wstring& target);

    // Where the bytes go until Commit; INVALID_HANDLE_VALUE when not open.
    HANDLE Handle() const { return handle_; }
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    const std::wstring& Target() const { return target_; }

    // Puts what was written in the target's place, replacing it, and
    // closes the file. The system's error, or 0; on an error the target is
    // as it was and the temporary file is gone.
    DWORD Commit();

    // Puts the file in the target's place while it stays open, so that
    // what is written later goes on into it: for a console handler, after
    // which the system ends the process. The system's error, or 0.
    DWORD PutInPlace();

    // Closes and removes the temporary file: the target stays as it was.
    // A file already put in place is only closed.
    void Abandon();

private:
    void Close();

    std::wstring target_;
    std::wstring temporary_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace korvane::monitor

#endif
