// deep_stack_client - one block leaked 41 calls deep, for the frames that
// the leak report keeps of its stack (check_stack_frames.sh).
static char* volatile kept;

// Each call stays a call with a frame of its own: no inlining, no sibling
// call, no recursion turned into a loop.
__attribute__((noipa)) char* Descend(int depth) {
    char* block = depth == 0 ? new char[24] : Descend(depth - 1);  // leak: descend
    asm volatile("" ::: "memory");
    return block;
}

int main() {
    kept = Descend(40);  // leak: main
    return 0;
}
