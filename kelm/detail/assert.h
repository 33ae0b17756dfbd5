// Always-on assertions of the component-framework client: a broken invariant prints the failed
// condition on standard error and ends the process, in every build type (NDEBUG does not remove
// them, unlike assert).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kelm::detail {

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line,
                                         const char* function) noexcept {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kelm::detail

#define KELM_ASSERT(condition)    \
    (static_cast<bool>(condition) \
         ? static_cast<void>(0)   \
         : ::kelm::detail::AssertionFailed(#condition, __FILE__, __LINE__, __func__))
