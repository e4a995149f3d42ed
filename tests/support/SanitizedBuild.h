#pragma once

// Whether this program was compiled with AddressSanitizer. Decided by the
// compiler, not by the environment: ASAN_OPTIONS may be exported in a shell
// whose builds are plain. The programs a test starts come from the same build.
#if defined(__SANITIZE_ADDRESS__)
#define WENDAR_TEST_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WENDAR_TEST_ADDRESS_SANITIZED 1
#endif
#endif

namespace wendar::test {

#ifdef WENDAR_TEST_ADDRESS_SANITIZED
inline constexpr bool addressSanitized = true;
#else
inline constexpr bool addressSanitized = false;
#endif

} // namespace wendar::test
