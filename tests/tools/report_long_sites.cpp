/*
 * Repeats a ten-letter folder name by macro and hands the result to #line, so each function
 * compiles as if from that path.
 */
#include "report_sites.h"

#define RS_STR_(x) #x
// The extra step expands x first; # alone would quote the macro names.
#define RS_STR(x) RS_STR_(x)
#define RS_X3(x) x/x/x
#define RS_X10(x) x/x/x/x/x/x/x/x/x/x
// 90 and 100 folders of ten letters each.
#define RS_LONG_PATH RS_STR(/report/RS_X3(RS_X3(RS_X10(abcdefghij)))/site.cpp)
#define RS_LONGER_PATH RS_STR(/report/RS_X10(RS_X10(abcdefghij))/longer_site.cpp)

#line 1 RS_LONG_PATH
namespace report_sites {
__attribute__((noinline)) void RegisterFromLongPath(unsigned size, void* block) {
    Track(size, block);
}
}  // namespace report_sites

#line 1 RS_LONGER_PATH
namespace report_sites {
__attribute__((noinline)) void RegisterFromLongerPath(unsigned size, void* block) {
    Track(size, block);
}
}  // namespace report_sites
