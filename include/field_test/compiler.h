/* What the compilers spell differently: inlining and layout hints, the
 * fall-through mark, thread-local storage. Shared by the C and the C++
 * rooms. GCC and Clang get their attributes; MSVC its own keywords where it
 * has one, and nothing where a hint has no equivalent (the code is correct
 * without any of them). */
#ifndef FIELD_TEST_COMPILER_H
#define FIELD_TEST_COMPILER_H

#if defined(__GNUC__) || defined(__clang__)
#  define FT_NOINLINE __attribute__((noinline))
/* Goes after "static": static FT_ALWAYS_INLINE int f(void). */
#  define FT_ALWAYS_INLINE inline __attribute__((always_inline))
/* Rarely run: kept out of line and out of the hot code's way. */
#  define FT_COLD __attribute__((cold, noinline))
/* Every call inside the function inlined into it. */
#  define FT_FLATTEN __attribute__((flatten))
#  define FT_FALLTHROUGH __attribute__((fallthrough))
/* A branch taken only while a tool watches or on a failure. */
#  define FT_UNLIKELY(x) __builtin_expect(!!(x), 0)
#elif defined(_MSC_VER)
#  define FT_NOINLINE __declspec(noinline)
#  define FT_ALWAYS_INLINE __forceinline
#  define FT_COLD __declspec(noinline)
#  define FT_FLATTEN
#  define FT_FALLTHROUGH
#  define FT_UNLIKELY(x) (x)
#else
#  define FT_NOINLINE
#  define FT_ALWAYS_INLINE inline
#  define FT_COLD
#  define FT_FLATTEN
#  define FT_FALLTHROUGH
#  define FT_UNLIKELY(x) (x)
#endif

#if defined(__cplusplus)
#  define FT_THREAD_LOCAL thread_local
#elif defined(_MSC_VER)
#  define FT_THREAD_LOCAL __declspec(thread)
#else
#  define FT_THREAD_LOCAL _Thread_local
#endif

#endif /* FIELD_TEST_COMPILER_H */
