#pragma once

// Lock annotations that Clang checks with -Wthread-safety; on other compilers
// they expand to nothing. A field marked GUARDED_BY(m) may be touched only
// while m is held; a function marked REQUIRES(m) is called with m held,
// EXCLUDES(m) with m not held (it takes m itself).

#if defined(__clang__)
#define MEROVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MEROVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MEROVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MEROVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MEROVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MEROVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MEROVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MEROVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MEROVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MEROVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MEROVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MEROVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MEROVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MEROVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MEROVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MEROVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MEROVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MEROVANE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) MEROVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MEROVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
