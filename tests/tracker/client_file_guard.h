// client_file_guard.h - whether the blame counts a test's own source file as
// client code. Tests that expect a block blamed on their own lines depend on
// it. The file is judged as the blame judges it: by the name the symbol
// engine gives for an address of the file's code (under Wine a DOS path with
// backslashes), not by __FILE__ as the compiler spelled it.
#ifndef KORVANE_TEST_CLIENT_FILE_GUARD_H
#define KORVANE_TEST_CLIENT_FILE_GUARD_H

#include <gtest/gtest.h>

#include <stdint.h>

#include "Korvane.h"
#include "tracker/user_frame.h"

namespace korvane::test {

inline ::testing::AssertionResult IsClientCode(const void* code) {
    CSymString file;
    int line = 0;
    GetSymEngine().GetSymbol(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(code)), nullptr,
                             &file, &line, nullptr);
    if (file.szText[0] == '?' && file.szText[1] == '\0')
        return ::testing::AssertionFailure()
               << "the symbol engine names no source file for this test's code";
    if (!korvane::tracker::IsClientPath(file.szText))
        return ::testing::AssertionFailure() << "the blame counts this test's own file as library "
                                                "code (its folder is named like one of the "
                                                "library's): "
                                             << file.szText;
    return ::testing::AssertionSuccess();
}

}  // namespace korvane::test

#endif  // KORVANE_TEST_CLIENT_FILE_GUARD_H
