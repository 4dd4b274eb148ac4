// slab_tail_client - a delete of the address where a slab's left-over bytes
// start (check_slab_tail_client.sh). 23-byte requests are served from the
// 24-byte class, whose 64 KiB slab holds 2,730 blocks and 16 bytes more.
// The client takes blocks until a second slab of the class is handed out
// to its first block (a fresh slab's list runs from its last block down),
// so that slab's records were made right after the first slab's, then
// deletes the first slab's tail: the delete is refused, and must touch no
// record of the second slab.
//   slab_tail_client          every block released but the second slab's
//                             first, which leaks
//   slab_tail_client twice    every block released, then the second
//                             slab's first block released again
// Exits with 4 when no second slab came, 5 when the two are not adjacent.
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kRequest = 23;
constexpr uintptr_t kSlabBytes = 0x10000;
constexpr uintptr_t kBlocksInSlab = kSlabBytes / 24;
constexpr unsigned kMostBlocks = 3 * kBlocksInSlab;

char* blocks[kMostBlocks];
char* volatile kept;

__attribute__((noinline)) char* Take() {
    return static_cast<char*>(operator new(kRequest));  // tail: take
}

__attribute__((noinline)) void Release(void* block) {
    operator delete(block);  // tail: release
}

uintptr_t SlabOf(const void* block) {
    return reinterpret_cast<uintptr_t>(block) & ~(kSlabBytes - 1);
}

}  // namespace

int main(int argc, char** argv) {
    const bool twice = argc > 1 && std::strcmp(argv[1], "twice") == 0;
    unsigned count = 0;
    char* second = nullptr;
    while (second == nullptr && count < kMostBlocks) {
        char* block = Take();  // tail: fill
        blocks[count++] = block;
        if (reinterpret_cast<uintptr_t>(block) % kSlabBytes == 0 &&
            SlabOf(block) != SlabOf(blocks[0]))
            second = block;
    }
    if (second == nullptr) {
        std::printf("no second slab after %u blocks\n", count);
        return 4;
    }
    if (SlabOf(blocks[0]) != SlabOf(second) - kSlabBytes) {
        std::printf("the first block's slab is not the one below the second\n");
        return 5;
    }
    char* tail = second - kSlabBytes + kBlocksInSlab * 24;
    operator delete(tail);  // tail: tail
    for (unsigned i = 0; i < count; ++i)
        if (twice || blocks[i] != second) Release(blocks[i]);  // tail: release all
    if (twice) Release(second);                                // tail: twice
    kept = twice ? nullptr : second;
    std::printf("%u blocks, the second slab at 0x%08X\n", count,
                static_cast<unsigned>(SlabOf(second)));
    return 0;
}
