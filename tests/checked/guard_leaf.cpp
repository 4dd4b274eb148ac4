// guard_leaf.cpp - built without frame pointers, unwind tables or debug
// information, for guard_client: a leaf whose fault comes with no frame
// record of its own and nothing the stack walker could unwind it by, the
// caller's return address alone at the top of the stack.
void WriteWithoutFrame(char* block, unsigned offset) { block[offset] = 1; }
