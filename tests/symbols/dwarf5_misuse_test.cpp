// The checked Korvane.dll's misuse report on a client built with GCC's
// default DWARF 5: the stack under the message names this file's line,
// through the DLL's DWARF reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Korvane.h"
#include "support/debug_capture.h"
#include "support/dos_path.h"

using korvane::test::DebugCapture;
using korvane::test::DosPath;

namespace {

__attribute__((noinline)) void ReleaseTwice(void* block, int* line) {
    operator delete(block);
    *line = __LINE__ + 1;
    operator delete(block);
}

}  // namespace

TEST(CheckedMisuseOnDwarf5Client, DoubleDeleteStackStartsAtTheLineOfTheSecondDelete) {
    void* block = operator new(1536);
    DebugCapture capture;
    int line = 0;
    ReleaseTwice(block, &line);
    const std::vector<std::string> lines = capture.Messages();
    size_t message = 0;
    while (message < lines.size() && lines[message].rfind("korvane: double delete of ", 0) != 0) ++message;
    ASSERT_LT(message + 2, lines.size());
    const std::string frame = "    " + DosPath(__FILE__) + "(" + std::to_string(line) + "): ";
    // An anonymous namespace adds nothing to the name, as in dbghelp.
    EXPECT_EQ(lines[message + 1], frame + "ReleaseTwice\n");
    EXPECT_EQ(lines[message + 2].rfind("    " + DosPath(__FILE__) + "(", 0), 0u) << lines[message + 2];
}
