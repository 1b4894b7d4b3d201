// An allocation-failure hook for the tests that need one: the binaries that link
// failing_new.cpp get an operator new that fails on request, on the calling thread only.
#pragma once

namespace testing_support {

// The allocation after `count` more on this thread fails (a throwing new throws
// std::bad_alloc, a nothrow new returns nullptr); only that one. A negative count disarms.
void FailAllocationAfter(int count);

// Memory that has run out for good: every allocation on this thread after `count` more fails,
// until FailAllocationAfter(-1) disarms.
void FailEveryAllocationAfter(int count);

// True when the armed failure has happened (and, unless every allocation fails, the hook is
// disarmed again).
bool AllocationFailed();

}  // namespace testing_support
