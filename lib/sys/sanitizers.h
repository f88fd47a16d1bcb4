// Which sanitizer this build carries, for the few places that must know: the
// process's ThreadSanitizer options, and tests whose bounds such a build
// cannot hold (memory peaks, wake-ups of the sanitizer's own threads).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define SYS_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SYS_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SYS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SYS_ADDRESS_SANITIZER 1
#endif
#endif

namespace sys {

#ifdef SYS_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#ifdef SYS_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace sys
