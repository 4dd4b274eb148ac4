// A client that sets a locale with a decimal comma, through Korvane.dll:
// the pool report keeps the C locale's numbers, so that whatever reads it
// sees one form, while the client's own traces follow its locale.
#include <gtest/gtest.h>
#include <locale.h>

#include <regex>
#include <string>
#include <vector>

#include "Korvane.h"
#include "support/debug_capture.h"

using korvane::test::DebugCapture;

namespace {

// A number as %g prints it in the C locale.
const char kNumber[] = "-?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?";

class CommaLocaleClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "German_Germany.1252"), nullptr); }
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

}  // namespace

TEST_F(CommaLocaleClient, PoolReportKeepsTheDecimalPointAndTheTraceTakesTheClients) {
    // The only block of a fresh 24,576-byte chunk: two blocks a slab and
    // 16,384 left-over bytes, so 62.5 per cent of the slab is not free.
    void* block = operator new(20000);
    DebugCapture capture;
    DumpMemoryBlockUtilization();
    DebugTraceMMgr("client %g\n", 62.5);
    const std::vector<std::string> messages = capture.Messages();
    operator delete(block);

    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages.back(), "client 62,5\n");
    const std::regex chunkLine(
        std::string("chunk = [0-9]+; size = [0-9]+; allocated = [0-9]+, free = [0-9]+; ") +
        "utilisation = " + kNumber + ", fragmentation = " + kNumber + "\n");
    const std::regex totalLine(
        std::string("Total allocated = [0-9]+, free = [0-9]+, utilisation = ") + kNumber +
        ", fragmentation = " + kNumber + "\n");
    const std::string ownChunk =
        "; size = 24576; allocated = 65536, free = 24576; utilisation = 62.5, fragmentation = 0\n";
    int ownChunks = 0;
    for (size_t i = 1; i + 3 < messages.size(); ++i) {
        EXPECT_TRUE(std::regex_match(messages[i], chunkLine)) << messages[i];
        ownChunks += messages[i].find(ownChunk) != std::string::npos;
    }
    EXPECT_EQ(ownChunks, 1);
    EXPECT_TRUE(std::regex_match(messages[messages.size() - 3], totalLine))
        << messages[messages.size() - 3];
}
