/* mingw_operator_thunks.S - one member of libKorvane.dll.a that defines
 * every GCC spelling of the global operators, each a jump through the import
 * slot of the matching exported operator.
 *
 * Keeping them in one archive member matters: a client that links libstdc++
 * statically must get all of new and delete from Korvane or none of them.
 * With one member per name, libstdc++'s own operator delete could be linked
 * beside Korvane's operator new, and would hand pool blocks to free().
 * The sized and nothrow forms take extra arguments that the exported
 * operators ignore; with cdecl the caller removes them. */
    .text

    .globl __Znwj, __ZnwjRKSt9nothrow_t
__Znwj:
__ZnwjRKSt9nothrow_t:
    jmp *__imp__korvane_operator_new

    .globl __Znaj, __ZnajRKSt9nothrow_t
__Znaj:
__ZnajRKSt9nothrow_t:
    jmp *__imp__korvane_operator_new_array

    .globl __ZdlPv, __ZdlPvj, __ZdlPvRKSt9nothrow_t
__ZdlPv:
__ZdlPvj:
__ZdlPvRKSt9nothrow_t:
    jmp *__imp__korvane_operator_delete

    .globl __ZdaPv, __ZdaPvj, __ZdaPvRKSt9nothrow_t
__ZdaPv:
__ZdaPvj:
__ZdaPvRKSt9nothrow_t:
    jmp *__imp__korvane_operator_delete_array
