// compiler.h - the compiler attributes the library leans on, in one place.
// Macros rather than inline functions: a branch hint only reaches the
// branch it is written in.
//
//   KORVANE_LIKELY(x), KORVANE_UNLIKELY(x)  the branch's expected outcome,
//                        which GCC lays out as the fall-through
//   KORVANE_REGISTER_ARGS(n)  out of line, with the first n arguments in
//                        eax, edx and ecx (regparm): a caller can jump to it
//                        with the arguments where they already are
//   KORVANE_COLD         out of line and rarely run: placed apart from the
//                        hot code, and branches to it predicted not taken
//   KORVANE_NOINLINE     out of line: its own frame, a stack walk's
//                        reference point, or code kept off a hot caller
//   KORVANE_ALWAYS_INLINE  inline even where GCC would not (hot paths that
//                        must not gain a call)
#ifndef KORVANE_COMPILER_H
#define KORVANE_COMPILER_H

#define KORVANE_LIKELY(x) __builtin_expect(!!(x), 1)
#define KORVANE_UNLIKELY(x) __builtin_expect(!!(x), 0)

#define KORVANE_REGISTER_ARGS(n) __attribute__((noinline, regparm(n)))
#define KORVANE_COLD __attribute__((cold, noinline))
#define KORVANE_NOINLINE __attribute__((noinline))
#define KORVANE_ALWAYS_INLINE __attribute__((always_inline)) inline

#endif  // KORVANE_COMPILER_H
