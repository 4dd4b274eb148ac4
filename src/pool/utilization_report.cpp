// utilization_report.cpp - DumpMemoryBlockUtilization's algorithm.
#include "pool/utilization_report.h"

#include <string.h>

#include "Korvane.h"
#include "module/debug_trace.h"
#include "module/platform.h"
#include "module/report_forms.h"
#include "pool/block_checks.h"
#include "pool/pool_layout.h"
#include "pool/size_classes.h"

namespace korvane::pool {
namespace {

// Works out the pool's occupancy from its free lists, since blocks carry no header to tell free
// from used. For each assigned chunk, one byte per block records whether it is free, those marks
// are folded onto 4 KiB pages, and the figures are traced and summed. One scratch map serves all
// chunks in turn. Blocks still on the deferred list are not looked up, so they count as used.
constexpr uint32_t kScratchBytes = 1u << 20;  // one byte per block of the 8-byte class
constexpr uint32_t kPagesPerChunk = kChunkBytes / kPageBytes;
// Separate bits, so OR-ing the marks of a page's blocks gives 3 when it holds both kinds.
constexpr uint8_t kFreeMark = 1;
constexpr uint8_t kUsedMark = 2;
constexpr uint8_t kMixedPage = kFreeMark | kUsedMark;
// Per cent of one page among a chunk's 1,024, and among the pool's 98,304
// (the latter as the single-precision value nearest to 100 / 98,304).
constexpr double kChunkPagePercent = 0.09765625;
constexpr double kPoolPagePercent = 0.0010172525653615594;

// Used for one chunk and for the pool's sum: even 402,653,184 bytes fit in an int32_t.
struct ChunkFigures {
    int32_t nCommitted;
    int32_t nFreeBytes;
    int32_t nMixedPages;
    int32_t nUsedPages;
};

struct ChunkView {
    char* pStart;
    char* pCommittedEnd;
    uint32_t nBlockSize;
    uint32_t nBlocksPerSlab;
};

double Percent(int32_t part, int32_t whole) {
    if (whole == 0) return 0.0;  // a pool whose first commit was refused
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Marks the free-list blocks that lie in the chunk's committed range; gives
// how many there were.
int32_t MarkListedFreeBlocks(const FastMemPool& pool, uint32_t sizeClass, const ChunkView& chunk,
                             uint8_t* blockMap) {
    int32_t found = 0;
    hooks::ListWalk walk(pool, sizeClass);
    for (void* b = pool.pFreeList[sizeClass]; b != nullptr && walk.Admits(b); b = NextFree(b)) {
        char* block = static_cast<char*>(b);
        // The list links blocks from every chunk of the class, so those of other chunks are passed
        // over.
        if (block < chunk.pStart || block >= chunk.pCommittedEnd) continue;
        uint32_t offset = static_cast<uint32_t>(block - chunk.pStart);
        // Indexed slab by slab, because a slab's tail may hold no block. With 12,288-byte blocks,
        // five a slab, offset 196,608 is slab 3 and entry 15; dividing by the block size alone
        // would give 16.
        blockMap[offset / kSlabBytes * chunk.nBlocksPerSlab +
                 offset % kSlabBytes / chunk.nBlockSize] = kFreeMark;
        ++found;
    }
    return found;
}

// Each block marks the page of its last byte and, stepping back a page at a
// time, as many pages as a page-aligned block of its size would cover.
void MarkPages(const ChunkView& chunk, const uint8_t* blockMap, uint8_t* pageMap) {
    const uint32_t pagesPerBlock = (chunk.nBlockSize + kPageBytes - 1) / kPageBytes;
    for (uint32_t s = 0; s < kSlabsPerChunk; ++s) {
        for (uint32_t j = 0; j < chunk.nBlocksPerSlab; ++j) {
            uint8_t mark =
                blockMap[s * chunk.nBlocksPerSlab + j] == kFreeMark ? kFreeMark : kUsedMark;
            // For 6,144-byte blocks, block 1 of slab 0 ends at 12,287 and marks pages 2 and 1.
            uint32_t last = s * kSlabBytes + j * chunk.nBlockSize + chunk.nBlockSize - 1;
            for (uint32_t k = 0; k < pagesPerBlock; ++k)
                pageMap[(last - k * kPageBytes) / kPageBytes] |= mark;
        }
    }
}

ChunkFigures ExamineChunk(const FastMemPool& pool, uint32_t index, uint8_t* blockMap) {
    const uint32_t sizeClass = pool.nChunkClass[index];
    ChunkView chunk;
    chunk.pStart = ChunkStart(pool, index);
    chunk.pCommittedEnd = CommittedEnd(pool, index);
    chunk.nBlockSize = BlockSizeOfClass(sizeClass);
    chunk.nBlocksPerSlab = kSlabBytes / chunk.nBlockSize;

    const uint32_t blocks = kSlabsPerChunk * chunk.nBlocksPerSlab;
    const uint32_t committed = static_cast<uint32_t>(chunk.pCommittedEnd - chunk.pStart);
    // Clears what the previous chunk left. The 8-byte class needs the most entries, 64 * 8,192 =
    // 524,288, which the scratch map holds.
    memset(blockMap, 0, blocks);
    int32_t freeBlocks = MarkListedFreeBlocks(pool, sizeClass, chunk, blockMap);
    // Slabs not yet committed are marked free so that their blocks do not count as used. They stay
    // out of freeBlocks, which keeps the free bytes within the committed ones.
    memset(blockMap + committed / kSlabBytes * chunk.nBlocksPerSlab, kFreeMark,
           blocks - committed / kSlabBytes * chunk.nBlocksPerSlab);

    uint8_t pageMap[kPagesPerChunk] = {};
    MarkPages(chunk, blockMap, pageMap);
    ChunkFigures figures = {static_cast<int32_t>(committed),
                            freeBlocks * static_cast<int32_t>(chunk.nBlockSize), 0, 0};
    for (uint8_t page : pageMap) {
        figures.nMixedPages += page == kMixedPage;
        // Mixed pages are counted here too; only a page marked by free blocks alone is left out.
        figures.nUsedPages += page != kFreeMark;
    }
    return figures;
}

}  // namespace

void ReportUtilization(const FastMemPool& pool) {
    if (!IsPoolReserved(pool)) return;
    trace::LibraryTrace(forms::kPoolTitle);
    uint8_t* blockMap = static_cast<uint8_t*>(os::HeapAllocate(kScratchBytes));
    if (blockMap == nullptr) return;

    ChunkFigures total = {0, 0, 0, 0};
    for (uint32_t i = 0; i < kChunkCount; ++i) {
        // An unassigned chunk has no block size: its class byte, 255, would index past the
        // 24-entry table.
        if (pool.nChunkClass[i] == kUnassigned) continue;
        ChunkFigures chunk = ExamineChunk(pool, i, blockMap);
        trace::LibraryTrace(forms::kPoolChunk, static_cast<int>(i),
                            nDumbAllocBlockSizes[pool.nChunkClass[i]], chunk.nCommitted,
                            chunk.nFreeBytes,
                            Percent(chunk.nCommitted - chunk.nFreeBytes, chunk.nCommitted),
                            static_cast<double>(chunk.nMixedPages) * kChunkPagePercent);
        total.nCommitted += chunk.nCommitted;
        total.nFreeBytes += chunk.nFreeBytes;
        total.nMixedPages += chunk.nMixedPages;
        total.nUsedPages += chunk.nUsedPages;
    }
    os::HeapFree(blockMap);

    trace::LibraryTrace(forms::kPoolTotals, total.nCommitted, total.nFreeBytes,
                        Percent(total.nCommitted - total.nFreeBytes, total.nCommitted),
                        static_cast<double>(total.nMixedPages) * kPoolPagePercent);
    trace::LibraryTrace(forms::kPoolUsedPages, total.nUsedPages * static_cast<int32_t>(kPageBytes));
}

}  // namespace korvane::pool
