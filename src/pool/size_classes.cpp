// size_classes.cpp - the exported size table.
#include "pool/size_classes.h"

int nDumbAllocBlockSizes[24] = {
    8,    16,   24,   32,   48,   64,   96,    128,   192,   256,   384,   512,
    768,  1024, 1536, 2048, 3072, 4096, 6144,  8192,  12288, 16384, 24576, 32768,
};
