// Lock annotations checked by clang's thread-safety analysis
// (-Wthread-safety). They state which lock guards which field and which
// functions take, release or need a lock, so that a read of a guarded field
// without its lock fails the clang build. Other compilers see empty macros.
//
// A function whose locking the analysis cannot follow (a lock taken in a loop
// over a table, a lock released by a helper chosen at run time) is marked
// NO_THREAD_SAFETY_ANALYSIS with a line saying why.
#pragma once

#if defined(__clang__)
#define OV_TSA(x) __attribute__((x))
#else
#define OV_TSA(x)
#endif

#define CAPABILITY(x) OV_TSA(capability(x))
#define SCOPED_CAPABILITY OV_TSA(scoped_lockable)
#define GUARDED_BY(x) OV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) OV_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OV_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OV_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OV_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) OV_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) OV_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) OV_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) OV_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) OV_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) OV_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OV_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) OV_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) OV_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OV_TSA(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) OV_TSA(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) OV_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OV_TSA(no_thread_safety_analysis)
