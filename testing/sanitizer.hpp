#pragma once

// ORVIM_SANITIZED is 1 in a build under AddressSanitizer or ThreadSanitizer:
// g++ says so with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang only
// through __has_feature. Tests that take the process's resources away (an
// address-space limit, a full descriptor table) skip themselves there, since
// the sanitizer runtime needs those resources to work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVIM_SANITIZED 1
#endif
#endif
#ifndef ORVIM_SANITIZED
#define ORVIM_SANITIZED 0
#endif
