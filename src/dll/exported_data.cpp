// exported_data.cpp - data that the module exports for its clients.
#include "Korvane.h"

// Reserved for clients; nothing in the library reads or writes it.
int nBlameLinker = 0;

// Bucket counts of the tracker's hash tables (each roughly double the last).
template <>
const unsigned int _Stl_prime<bool>::_M_list[30] = {
    13u,        29u,        53u,        97u,         193u,        389u,
    769u,       1543u,      3079u,      6151u,       12289u,      24593u,
    49157u,     98317u,     196613u,    393241u,     786433u,     1572869u,
    3145739u,   6291469u,   12582917u,  25165843u,   50331653u,   100663319u,
    201326611u, 402653189u, 805306457u, 1610612741u, 3221225473u, 4294967291u,
};
