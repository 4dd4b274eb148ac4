// dos_path.h - a source path as Wine's dbghelp gives it back: the Unix path
// on Wine's Z: drive, with backslashes.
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
