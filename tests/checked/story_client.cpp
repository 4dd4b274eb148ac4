// story_client - misuses seen where a test inside the process cannot see
// them: at exit, and with the records off (check_story_client.sh).
//   story_client          leaks a pool block and a heap block, each written
//                         past its end: found by the checks at unload
//   story_client twice    a pool and a heap block released twice, a
//                         static buffer given to delete; nothing leaks
#include <cstdlib>
#include <cstring>

static char* volatile kept[2];

static __attribute__((noinline)) void Release(void* block) {
    operator delete(block);  // story: release
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "twice") == 0) {
        void* pooled = operator new(40);
        void* large = operator new(40000);
        Release(pooled);
        Release(pooled);  // story: pool twice
        Release(large);
        Release(large);  // story: heap twice
        static char foreign[64];
        Release(foreign);  // story: foreign
        return 0;
    }
    kept[0] = static_cast<char*>(operator new(20));  // story: small
    kept[0][20] = 'x';
    kept[1] = static_cast<char*>(operator new(40000));  // story: large
    kept[1][40000] = 'x';
    kept[1][40003] = 'x';
    return 0;
}
