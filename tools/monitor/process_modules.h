// process_modules.h - the modules of a debuggee as its debug events report
// them, and what the monitor reads of their images: sizes and export names
// from the process's memory, import tables from the files.
#ifndef KORVANE_MONITOR_PROCESS_MODULES_H
#define KORVANE_MONITOR_PROCESS_MODULES_H

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::monitor {

struct ProcessModule {
    uint32_t base = 0;
    uint32_t size = 0;  // SizeOfImage, read at the first lookup; 0 until then
    std::wstring path;  // the image file, as the system names it ("" when unknown)
    std::string name;   // its file name, UTF-8 ("app.exe")
    bool sizeRead = false;
};

class ModuleList {
public:
    // A module from a CREATE_PROCESS or LOAD_DLL event; `file` is the event's
    // image file handle (may be null), read for its name only.
    void Add(uint32_t base, HANDLE file);
    void Remove(uint32_t base);
    const std::map<uint32_t, ProcessModule>& Modules() const { return modules_; }

    // The module holding `address` in `process`, or null.
    const ProcessModule* Find(HANDLE process, uint32_t address);

    // The exported name nearest below `address` in `module`, or "?".
    std::string NearestExport(HANDLE process, const ProcessModule& module, uint32_t address);

    bool Holds(const char* fileName) const;  // a module of that file name, in any case

private:
    struct Exports {
        std::vector<std::pair<uint32_t, std::string>> byAddress;  // RVA, name; sorted
    };
    std::map<uint32_t, ProcessModule> modules_;
    std::map<uint32_t, Exports> exports_;
};

// The file name part of a path, UTF-8.
std::string FileNameOf(const std::wstring& path);

// One import of an image file: a DLL's name and the functions taken from
// it by name (ordinals as "#N").
struct ImageImport {
    std::string dll;
    std::vector<std::string> functions;
};

// The import table of the image file at `path`, read from the file (the
// process may be gone); nullopt when the file is no readable PE image.
// Bounded: at most 4,096 DLLs and 65,536 functions each.
std::optional<std::vector<ImageImport>> ReadImageImports(const std::wstring& path);

// The names an image file exports, or nullopt.
std::optional<std::vector<std::string>> ReadImageExportNames(const std::wstring& path);

}  // namespace korvane::monitor

#endif
