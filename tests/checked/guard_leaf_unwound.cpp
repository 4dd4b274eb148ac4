// guard_leaf_unwound.cpp - built without frame pointers but with its unwind
// tables and line information, for guard_client: the walker finds this
// leaf's caller itself, and the fault report must not name it twice. One
// line: its rows all start at the function's first address.
void WriteWithoutFrameUnwound(char* block, unsigned offset) { block[offset] = 1; }
