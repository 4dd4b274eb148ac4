// dos_path.h - a source path as Wine's dbghelp gives it back: the Unix path
// on Wine's Z: drive, with backslashes. The test programs are compiled with
// the checkout mapped to a fixed root (-ffile-prefix-map), in their debug
// information and in __FILE__ alike, so DosPath(__FILE__) is what dbghelp
// reports for the file wherever the checkout lies. Korvane.dll's own sources
// keep their real paths.
#ifndef KORVANE_TEST_DOS_PATH_H
#define KORVANE_TEST_DOS_PATH_H

#include <string>

namespace korvane::test {

inline std::string DosPath(const char* unixPath) {
    std::string path = std::string("Z:") + unixPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace korvane::test

#endif
