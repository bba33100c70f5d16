// Clang thread-safety annotations. They document which lock guards which
// member; a clang build with -Wthread-safety checks them, other compilers
// ignore them.
#pragma once

#if defined(__clang__)
#define UVIVI_TSA(x) __attribute__((x))
#else
#define UVIVI_TSA(x)
#endif

#define CAPABILITY(x) UVIVI_TSA(capability(x))
#define SCOPED_CAPABILITY UVIVI_TSA(scoped_lockable)
#define GUARDED_BY(x) UVIVI_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) UVIVI_TSA(pt_guarded_by(x))
#define REQUIRES(...) UVIVI_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) UVIVI_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) UVIVI_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) UVIVI_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) UVIVI_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) UVIVI_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) UVIVI_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) UVIVI_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS UVIVI_TSA(no_thread_safety_analysis)
