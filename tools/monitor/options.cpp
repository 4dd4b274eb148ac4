/*
 * Reads the command line from left to right into a ParsedOptions and then checks that the options
 * fit together. ParseOptions keeps one index, `next`, which TakeValue also moves past each value
 * it takes. The loop stops at the program's name, after "--", or when --diff has taken the rest.
 * CheckCombination runs only after that, so for most options the order does not matter, and the
 * command is filled in last.
 */
#include "monitor/options.h"

namespace korvane::monitor {

namespace {
// For error messages only: each character outside ASCII becomes one '?', so the text needs no code
// page.
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}

// Starts from a fresh result, so `ok` stays false and the options read so far are dropped.
ParsedOptions Failure(const std::string& error) {
    ParsedOptions parsed;
    parsed.error = error;
    return parsed;
}

// A byte count: decimal digits only, within 64 bits.
bool ParseByteCount(const std::wstring& text, int64_t& value) {
    // Eighteen digits at most: 999999999999999999 is below the int64_t maximum of about 9.2e18, so
    // the loop cannot overflow. Leading zeros count as digits here.
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        // "120" goes 1, 12, 120.
        value = value * 10 + (c - L'0');
    }
    return true;
}

// The value after an option that takes one, or an error.
bool TakeValue(const std::vector<std::wstring>& arguments, size_t& next, std::wstring& value) {
    // An empty value is refused because an empty string in MonitorOptions means that the option
    // was not given. A value may start with a dash: "--out --pid" names a file "--pid".
    if (next == arguments.size() || arguments[next].empty()) return false;
    value = arguments[next++];
    return true;
}

// Which options fit the mode, once all are read.
std::string CheckCombination(const MonitorOptions& options, bool programGiven) {
    bool runOnly = !options.outFile.empty() || options.pidPrefix || options.followChildren ||
                   options.debugHeap;
    bool reports = !options.htmlFile.empty() || !options.jsonFile.empty();
    switch (options.mode) {
    case MonitorMode::Diff:
        if (runOnly || reports || !options.fromFile.empty() || options.failOnLeaks ||
            options.failOnMisuse)
            return "--diff takes no other option but --fail-on-growth";
        if (options.diffFiles.empty()) return "--diff needs one or two capture files";
        if (options.diffFiles.size() > 2) return "--diff takes at most two capture files";
        return "";
    case MonitorMode::Render:
        if (runOnly)
            return "--from takes only --html, --json, --fail-on-leaks and --fail-on-misuse";
        // Without one of these, reading the capture would have no result to show.
        if (!reports && !options.failOnLeaks && !options.failOnMisuse)
            return "--from needs --html, --json, --fail-on-leaks or --fail-on-misuse";
        if (programGiven) return "--from takes no program";
        break;
    case MonitorMode::Run:
        if (!programGiven) return "no program given";
        break;
    }
    // Diff has returned above, so a growth limit that gets here came with Run or Render.
    if (options.failOnGrowth) return "--fail-on-growth needs --diff";
    return "";
}
}  // namespace

ParsedOptions ParseOptions(const std::vector<std::wstring>& arguments) {
    ParsedOptions parsed;
    MonitorOptions& options = parsed.options;
    size_t next = 0;
    while (next < arguments.size()) {
        const std::wstring& argument = arguments[next];
        if (argument.size() < 2 || argument[0] != L'-') break;  // the program ("-" too)
        // Moves on before the option is looked at, so that TakeValue finds the value at `next`.
        ++next;
        // The "--" itself is skipped, so a program whose name starts with a dash can follow it.
        if (argument == L"--") break;
        if (argument == L"--pid") {
            options.pidPrefix = true;
        } else if (argument == L"--children") {
            options.followChildren = true;
        } else if (argument == L"--debug-heap") {
            options.debugHeap = true;
        } else if (argument == L"--help" || argument == L"-h") {
            // Help ends the parsing at once, without CheckCombination: "--help" alone is fine
            // although no program is given. An error to the left of it is still reported first.
            options.showHelp = true;
            parsed.ok = true;
            return parsed;
        } else if (argument == L"--out") {
            if (!TakeValue(arguments, next, options.outFile))
                return Failure("--out needs a file name");
        } else if (argument == L"--html") {
            if (!TakeValue(arguments, next, options.htmlFile))
                return Failure("--html needs a file name");
        } else if (argument == L"--json") {
            if (!TakeValue(arguments, next, options.jsonFile))
                return Failure("--json needs a file name");
        } else if (argument == L"--from") {
            if (!TakeValue(arguments, next, options.fromFile))
                return Failure("--from needs a capture file");
            // The mode changes only once a file name was taken. With --from given twice, the last
            // file counts.
            options.mode = MonitorMode::Render;
        } else if (argument == L"--fail-on-growth") {
            std::wstring count;
            int64_t bytes = 0;
            if (!TakeValue(arguments, next, count) || !ParseByteCount(count, bytes))
                return Failure("--fail-on-growth needs a number of bytes");
            options.failOnGrowth = bytes;
        } else if (argument == L"--fail-on-leaks") {
            std::wstring count;
            int64_t bytes = 0;
            if (!TakeValue(arguments, next, count) || !ParseByteCount(count, bytes))
                return Failure("--fail-on-leaks needs a number of bytes");
            options.failOnLeaks = bytes;
        } else if (argument == L"--fail-on-misuse") {
            options.failOnMisuse = true;
        } else if (argument == L"--diff") {
            if (options.mode == MonitorMode::Render)
                return Failure("--diff takes no other option but --fail-on-growth");
            options.mode = MonitorMode::Diff;
            // Whatever follows is a file name, even if it looks like an option, so
            // --fail-on-growth has to come before --diff: "--fail-on-growth 0 --diff a b" gives
            // the files a and b.
            options.diffFiles.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next),
                                     arguments.end());
            // Ends the loop, and leaves no argument that could pass for a program.
            next = arguments.size();
            for (const std::wstring& file : options.diffFiles)
                if (file.empty()) return Failure("--diff needs one or two capture files");
        } else {
            return Failure("unknown option " + Narrow(argument));
        }
    }
    bool programGiven = options.mode != MonitorMode::Diff && next < arguments.size();
    std::string error = CheckCombination(options, programGiven);
    // From here on a given program means the Run mode, since Render with a program was refused.
    if (!error.empty()) return Failure(error);
    if (programGiven)
        options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next),
                               arguments.end());
    parsed.ok = true;
    return parsed;
}

}  // namespace korvane::monitor
