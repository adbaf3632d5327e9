#pragma once
// Which sanitizer runtime the build carries. Both named here replace the C
// library's allocator, whose figures then report nothing.

#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(QV_THREAD_SANITIZER)
#define QV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_SANITIZER_ALLOCATOR 1
#endif
#endif
