#pragma once
// Whether this build has the program's wiping operator new and delete (app/mainAllocator.cpp). clang's
// ThreadSanitizer links its own operator new and delete as strong symbols, so that build keeps those (and
// freed memory is not wiped there); every other build, sanitizers included, has the wiping ones.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVALO_WIPING_ALLOCATOR 0
#endif
#endif
#ifndef ORVALO_WIPING_ALLOCATOR
#define ORVALO_WIPING_ALLOCATOR 1
#endif
