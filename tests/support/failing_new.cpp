// Replaces the global operator new and delete for the binary it is linked into (never the
// product): allocations go to malloc, and the one the test armed fails.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int countdown = -1;
thread_local bool failed = false;
thread_local bool lasting = false;  // every allocation after the countdown fails

// True when this allocation is the armed one.
bool FailNow() {
  if (countdown < 0) return false;
  if (countdown > 0) {
    --countdown;
    return false;
  }
  if (!lasting) countdown = -1;
  failed = true;
  return true;
}

void* Allocate(std::size_t size) {
  if (FailNow()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateNoThrow(std::size_t size) noexcept {
  if (FailNow()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace testing_support {

void FailAllocationAfter(int count) {
  failed = false;
  lasting = false;
  countdown = count;
}

void FailEveryAllocationAfter(int count) {
  FailAllocationAfter(count < 0 ? 0 : count);
  lasting = true;
}

bool AllocationFailed() { return failed; }

}  // namespace testing_support

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
