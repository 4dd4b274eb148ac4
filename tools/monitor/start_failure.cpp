/*
 * Turns the exit code of a process that could not start into one line naming the cause.
 * StartFailureLine lets only three exit codes through, then MissingImport compares the import
 * tables of the loaded modules' files with the module list and with the export names of the DLLs'
 * files. Working from files means that the process need not exist any more.
 */
#include "monitor/start_failure.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace korvane::monitor {

namespace {
// The length test comes first because the comparison reads `length` bytes of `text`.
bool StartsWithNoCase(const std::string& text, const char* start) {
    size_t length = std::char_traits<char>::length(start);
    return text.size() >= length &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.data(), static_cast<int>(length),
                          start, static_cast<int>(length)) == CSTR_EQUAL;
}

// API sets resolve to other DLLs: their names are never loaded as such.
bool IsApiSet(const std::string& dll) {
    return StartsWithNoCase(dll, "api-ms-") || StartsWithNoCase(dll, "ext-ms-");
}

const ProcessModule* Named(const ModuleList& modules, const std::string& dll) {
    for (const auto& [base, module] : modules.Modules())
        if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, module.name.data(),
                           static_cast<int>(module.name.size()), dll.data(),
                           static_cast<int>(dll.size())) == CSTR_EQUAL)
            return &module;
    return nullptr;
}
}  // namespace

// Returns at the first DLL that is not loaded, but only remembers the first missing function and
// goes on. A missing DLL found in a later module is therefore reported ahead of a function found
// missing earlier. Empty when neither is found.
std::string MissingImport(const ModuleList& modules, uint32_t programBase) {
    // The program first: its imports are what the loader resolves first.
    std::vector<const ProcessModule*> order;
    auto program = modules.Modules().find(programBase);
    if (program != modules.Modules().end()) order.push_back(&program->second);
    for (const auto& [base, module] : modules.Modules())
        if (base != programBase) order.push_back(&module);
    std::string missingFunction;
    for (const ProcessModule* importer : order) {
        if (importer->path.empty()) continue;
        auto imports = ReadImageImports(importer->path);
        if (!imports) continue;
        for (const ImageImport& import : *imports) {
            if (IsApiSet(import.dll)) continue;
            const ProcessModule* loaded = Named(modules, import.dll);
            if (loaded == nullptr)
                return import.dll + ", imported by " + importer->name + ", was not found";
            // Once a function is noted, only missing DLLs are still looked for, so no more export
            // tables are read.
            if (!missingFunction.empty() || loaded->path.empty()) continue;
            auto exports = ReadImageExportNames(loaded->path);
            if (!exports) continue;
            // binary_search needs sorted names, and the image's own order is not relied on.
            std::sort(exports->begin(), exports->end());
            // Imports by ordinal ("#17") have no name to look up and are passed over.
            for (const std::string& function : import.functions)
                if (function[0] != '#' &&
                    !std::binary_search(exports->begin(), exports->end(), function)) {
                    missingFunction = "the function " + function + ", imported by " +
                                      importer->name + " from " + import.dll + ", was not found";
                    break;
                }
        }
    }
    return missingFunction;
}

std::string StartFailureLine(DWORD processId, DWORD exitCode, const ModuleList& modules,
                             uint32_t programBase) {
    if (exitCode != kDllNotFound && exitCode != kEntryPointNotFound && exitCode != kWineNotFound)
        return "";
    std::string cause = MissingImport(modules, programBase);
    // With no cause found, the two system codes still give a general line, while kWineNotFound
    // alone proves nothing and gives none.
    if (cause.empty()) {
        if (exitCode == kWineNotFound) return "";  // a program's own exit code 53
        char text[96];
        std::snprintf(
            text, sizeof text, "%s (0x%08lX), but every import is there",
            exitCode == kDllNotFound ? "a DLL was not found" : "an entry point was not found",
            static_cast<unsigned long>(exitCode));
        cause = text;
    }
    return "korvane-monitor: process " + std::to_string(processId) + " could not start: " + cause +
           "\n";
}

}  // namespace korvane::monitor
