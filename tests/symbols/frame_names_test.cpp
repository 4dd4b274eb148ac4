// What names a frame that has no source line, and where a stack ends: the
// nearest export of a loaded image (symbols/image_exports.h) on a made
// image and on kernel32 as this process loaded it, the writer's choice of
// form (symbols/frame_forms.h), and the stack-end rule
// (symbols/entry_frames.h) that the checked DLL and the monitor share.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "symbols/entry_frames.h"
#include "symbols/frame_forms.h"
#include "symbols/image_exports.h"

namespace {

using korvane::symbols::NearestExport;

void Put32(std::vector<uint8_t>& image, uint32_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put16(std::vector<uint8_t>& image, uint32_t at, uint32_t value) {
    image[at] = static_cast<uint8_t>(value);
    image[at + 1] = static_cast<uint8_t>(value >> 8);
}

// A 32-bit image's headers and export directory (at 0x200, 0x100 bytes):
// First at 0x400, Second at 0x500, Alias1 and Alias2 both at 0x600, and
// Forwarded, whose address lies inside the directory: a forwarder.
std::vector<uint8_t> MadeImage() {
    std::vector<uint8_t> image(0x1000, 0);
    image[0] = 'M', image[1] = 'Z';
    Put32(image, 0x3C, 0x80);
    image[0x80] = 'P', image[0x81] = 'E';
    const uint32_t optional = 0x80 + 24;
    Put16(image, optional, 0x10B);
    Put32(image, optional + 92, 16);
    Put32(image, optional + 96, 0x200);
    Put32(image, optional + 100, 0x100);
    const uint32_t functions = 0x240, names = 0x260, ordinals = 0x280;
    Put32(image, 0x200 + 20, 4);
    Put32(image, 0x200 + 24, 5);
    Put32(image, 0x200 + 28, functions);
    Put32(image, 0x200 + 32, names);
    Put32(image, 0x200 + 36, ordinals);
    const uint32_t addresses[] = {0x400, 0x500, 0x250, 0x600};
    for (uint32_t i = 0; i < 4; ++i) Put32(image, functions + 4 * i, addresses[i]);
    const char* const texts[] = {"Alias1", "Alias2", "First", "Forwarded", "Second"};
    const uint32_t ordinalOf[] = {3, 3, 0, 2, 1};
    uint32_t text = 0x2A0;
    for (uint32_t i = 0; i < 5; ++i) {
        Put32(image, names + 4 * i, text);
        Put16(image, ordinals + 2 * i, ordinalOf[i]);
        memcpy(&image[text], texts[i], strlen(texts[i]) + 1);
        text += 16;
    }
    return image;
}

std::string Nearest(const std::vector<uint8_t>& image, uint32_t size, uint32_t rva,
                    uint32_t room = 64) {
    char name[64];
    strcpy(name, "(untouched)");
    return NearestExport(image.data(), size, rva, name, room) ? std::string(name)
                                                              : "none, " + std::string(name);
}

TEST(ImageExports, NearestAtOrBelowPassingOverForwarders) {
    const std::vector<uint8_t> image = MadeImage();
    const uint32_t size = static_cast<uint32_t>(image.size());
    struct Case {
        uint32_t rva;
        const char* name;
    } const cases[] = {
        {0x100, "none, (untouched)"},
        {0x3FF, "none, (untouched)"},  // the forwarder at 0x250 is no function
        {0x400, "First"},
        {0x4FF, "First"},
        {0x500, "Second"},
        {0x5FF, "Second"},
        {0x600, "Alias2"},
        {0xFFF, "Alias2"},  // of two names at one address, the last in the table's order
    };
    for (const Case& c : cases) EXPECT_EQ(Nearest(image, size, c.rva), c.name) << std::hex << c.rva;
    EXPECT_EQ(Nearest(image, size, 0x450, 4), "Fir") << "not cut to its room";
}

TEST(ImageExports, ReadsNothingOutsideTheImage) {
    std::vector<uint8_t> image = MadeImage();
    EXPECT_EQ(Nearest(image, 0x220, 0x450), "none, (untouched)")
        << "a directory past the image's end";
    EXPECT_EQ(Nearest(image, 0x2B0, 0x450), "none, (untouched)") << "names past the image's end";
    std::vector<uint8_t> bad = image;
    bad[0x80] = 'X';
    EXPECT_EQ(Nearest(bad, 0x1000, 0x450), "none, (untouched)") << "no PE signature";
    bad = image;
    Put16(bad, 0x80 + 24, 0x20B);
    EXPECT_EQ(Nearest(bad, 0x1000, 0x450), "none, (untouched)") << "a 64-bit image";
    bad = image;
    Put32(bad, 0x200 + 36, 0xFFFFFFF0);  // the ordinals outside the image
    EXPECT_EQ(Nearest(bad, 0x1000, 0x450), "none, (untouched)");
    EXPECT_EQ(Nearest(image, 0x1000, 0x450), "First");
    EXPECT_FALSE(NearestExport(nullptr, 0x1000, 0x450, nullptr, 0));
}

// kernel32 as the loader mapped it: each export's own address, and a byte
// past it, name that export (or another at the same address).
TEST(ImageExports, NamesKernel32sExportsWhereTheLoaderMappedIt) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(kernel32);
    const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const uint32_t size = nt->OptionalHeader.SizeOfImage;
    int named = 0;
    for (const char* name : {"Sleep", "GetTickCount", "CreateFileW", "GetModuleHandleW"}) {
        const uint8_t* function = reinterpret_cast<const uint8_t*>(GetProcAddress(kernel32, name));
        ASSERT_NE(function, nullptr) << name;
        if (function < base || function >= base + size) continue;  // forwarded to another module
        const uint32_t rva = static_cast<uint32_t>(function - base);
        for (uint32_t at : {rva, rva + 1}) {
            char found[256];
            ASSERT_TRUE(NearestExport(base, size, at, found, sizeof found)) << name;
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(GetProcAddress(kernel32, found)), function)
                << name << " named " << found;
        }
        ++named;
    }
    EXPECT_GT(named, 0) << "every function was forwarded: nothing was looked up";
}

// The writer's form: a source line where file and line resolved, the
// module's otherwise.
TEST(FrameForms, WriterPicksTheSourceLineOnlyWithFileAndLine) {
    using korvane::frames::FrameText;
    using korvane::frames::ModuleFrameText;
    const ModuleFrameText module{"app.dll", 0x1A2B, "Export"};
    struct Case {
        FrameText frame;
        const char* line;
    } const cases[] = {
        {{"Z:\\src\\a.cpp", 12, "f"}, "    Z:\\src\\a.cpp(12): f\n"},
        {{"?", 0, "?"}, "    app.dll+0x1A2B: Export\n"},
        {{"?", 12, "f"}, "    app.dll+0x1A2B: Export\n"},
        {{"Z:\\src\\a.cpp", 0, "f"}, "    app.dll+0x1A2B: Export\n"},
        {{"", 3, "f"}, "    app.dll+0x1A2B: Export\n"},
        {{nullptr, 3, "f"}, "    app.dll+0x1A2B: Export\n"},
    };
    for (const Case& c : cases) {
        char line[128];
        korvane::frames::WriteFrameLine(line, sizeof line, "    ", c.frame, module);
        EXPECT_STREQ(line, c.line);
    }
    char line[128];
    korvane::frames::WriteFrameLine(line, sizeof line, "  ", FrameText{"?", 0, "?"},
                                    ModuleFrameText{"?", 0x7FFE0010, "?"});
    EXPECT_STREQ(line, "  ?+0x7FFE0010: ?\n");
}

TEST(EntryFrames, ClassesByNameModuleAndNothingResolved) {
    using namespace korvane::symbols;
    struct Case {
        const char* file;
        const char* function;
        const char* module;
        FrameClass expected;
    } const cases[] = {
        {"a.cpp", "main", "app.exe", kEntryFrame},
        {"a.cpp", "_WinMain@16", "app.exe", kEntryFrame},
        {"a.cpp", "wWinMain", "app.exe", kEntryFrame},
        {"a.cpp", "DllMain@12", "lib.dll", kEntryFrame},
        {"a.cpp", "mainly", "app.exe", kOrdinaryFrame},
        {"crtexe.c", "__tmainCRTStartup", "app.exe", kStartUpFrame},
        {"?", "BaseThreadInitThunk", "Z:\\windows\\system32\\kernel32.dll", kStartUpFrame},
        {"?", "?", "C:\\windows\\system32\\NTDLL.DLL", kStartUpFrame},
        {"?", "?", "?", kStartUpFrame},
        {nullptr, nullptr, nullptr, kStartUpFrame},
        {"?", "?", "stripped.dll",
         kOrdinaryFrame},  // a module without debug information is no start-up
        {"?", "Export", "stripped.dll", kOrdinaryFrame},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClassifyFrame(c.file, c.function, c.module), c.expected)
            << (c.function ? c.function : "null") << " in " << (c.module ? c.module : "null");
}

TEST(EntryFrames, StacksEndAtTheEntryOrBeforeTheStartUp) {
    using namespace korvane::symbols;
    struct Case {
        std::vector<FrameClass> classes;
        uint32_t printed, full;
    } const cases[] = {
        {{kOrdinaryFrame, kEntryFrame, kStartUpFrame, kStartUpFrame}, 2, 4},
        {{kEntryFrame, kOrdinaryFrame}, 1, 2},
        {{kOrdinaryFrame, kStartUpFrame, kOrdinaryFrame, kStartUpFrame, kStartUpFrame},
         3,
         5},  // a run-time frame in the middle stays
        {{kStartUpFrame, kStartUpFrame}, 1, 2},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        const auto classOf = [&](uint32_t i) { return c.classes[i]; };
        const uint32_t count = static_cast<uint32_t>(c.classes.size());
        EXPECT_EQ(FramesToPrint(count, false, classOf), c.printed);
        EXPECT_EQ(FramesToPrint(count, true, classOf), c.full);
    }
}

}  // namespace
