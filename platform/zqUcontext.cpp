#include "platform/zqUcontext.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ZQ_FIBER_ASAN 1
#endif

struct zqFiber {
    ucontext_t context;
    void* parameter;
    zqFiberEntry entry;
    // The mapping of a created fiber (guard page included); null for a
    // thread's own fiber.
    void* mapping;
    size_t mappingSize;
    // The usable stack, for the sanitizer; a thread's own stack is learnt
    // when it first switches away.
    const void* stackBottom;
    size_t stackSize;
    // The fiber that switched to this one last.
    zqFiber* switchedFrom;
};

namespace {

thread_local zqFiber* t_current = nullptr;

// Every access to the thread-local pointer goes through these, never
// inlined, so no caller keeps the address of another thread's variable
// across a switch.
__attribute__((noinline)) zqFiber* currentFiber()
{
    return t_current;
}

__attribute__((noinline)) void setCurrentFiber(zqFiber* fiber)
{
    t_current = fiber;
}

size_t pageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

#ifdef ZQ_FIBER_ASAN
void finishSwitch(void* fakeStack, zqFiber* self)
{
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    zqFiber* from = self->switchedFrom;
    if (from != nullptr && from->mapping == nullptr) {
        from->stackBottom = bottom;
        from->stackSize = size;
    }
}
#endif

void trampoline(unsigned int high, unsigned int low)
{
    zqFiber* self = reinterpret_cast<zqFiber*>((static_cast<uintptr_t>(high) << 32) | low);
#ifdef ZQ_FIBER_ASAN
    finishSwitch(nullptr, self);
#endif
    self->entry(self->parameter);
    // The Win32 fiber that returns ends its thread; here that would unwind
    // into nothing.
    std::fputs("fiber entry returned\n", stderr);
    std::abort();
}

// getcontext returns twice; kept apart so no caller's variable lives across it.
__attribute__((noinline)) bool prepareContext(zqFiber* fiber, void* stack, size_t size)
{
    if (getcontext(&fiber->context) != 0)
        return false;
    fiber->context.uc_stack.ss_sp = stack;
    fiber->context.uc_stack.ss_size = size;
    fiber->context.uc_link = nullptr;
    uintptr_t address = reinterpret_cast<uintptr_t>(fiber);
    makecontext(&fiber->context, reinterpret_cast<void (*)()>(&trampoline), 2,
                static_cast<unsigned int>(address >> 32), static_cast<unsigned int>(address & 0xFFFFFFFFu));
    return true;
}

} // namespace

zqFiber* zqConvertThreadToFiber(void* parameter)
{
    if (currentFiber() != nullptr)
        return nullptr;
    zqFiber* fiber = new (std::nothrow) zqFiber();
    if (fiber == nullptr)
        return nullptr;
    fiber->parameter = parameter;
    setCurrentFiber(fiber);
    return fiber;
}

bool zqConvertFiberToThread()
{
    zqFiber* fiber = currentFiber();
    if (fiber == nullptr || fiber->mapping != nullptr)
        return false;
    setCurrentFiber(nullptr);
    delete fiber;
    return true;
}

void zqFreeThreadFiber(zqFiber* fiber)
{
    if (fiber == nullptr || fiber->mapping != nullptr)
        return;
    if (currentFiber() == fiber)
        setCurrentFiber(nullptr);
    delete fiber;
}

zqFiber* zqCreateFiber(size_t commitSize, size_t stackSize, zqFiberEntry entry, void* parameter)
{
    (void)commitSize;
    const size_t page = pageSize();
    if (stackSize < 16 * page)
        stackSize = 16 * page;
    stackSize = (stackSize + page - 1) / page * page;
    const size_t total = stackSize + page;
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                         -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    // The stack grows down: the guard is the lowest page.
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        munmap(mapping, total);
        return nullptr;
    }
    zqFiber* fiber = new (std::nothrow) zqFiber();
    void* stack = static_cast<char*>(mapping) + page;
    if (fiber == nullptr || !prepareContext(fiber, stack, stackSize)) {
        delete fiber;
        munmap(mapping, total);
        return nullptr;
    }
    fiber->parameter = parameter;
    fiber->entry = entry;
    fiber->mapping = mapping;
    fiber->mappingSize = total;
    fiber->stackBottom = stack;
    fiber->stackSize = stackSize;
    return fiber;
}

void zqDeleteFiber(zqFiber* fiber)
{
    if (fiber == nullptr || fiber->mapping == nullptr)
        return;
#ifdef ZQ_FIBER_ASAN
    // The sanitizer's marks on the old stack must not outlive the mapping.
    __asan_unpoison_memory_region(fiber->mapping, fiber->mappingSize);
#endif
    munmap(fiber->mapping, fiber->mappingSize);
    delete fiber;
}

void zqSwitchToFiber(zqFiber* target)
{
    zqFiber* self = currentFiber();
    if (self == nullptr || target == nullptr || target == self)
        return;
    target->switchedFrom = self;
    // Set by the thread that will run target, before the switch: after it,
    // this frame may be continued by another thread.
    setCurrentFiber(target);
#ifdef ZQ_FIBER_ASAN
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, target->stackBottom, target->stackSize);
#endif
    swapcontext(&self->context, &target->context);
#ifdef ZQ_FIBER_ASAN
    finishSwitch(fakeStack, self);
#endif
}

zqFiber* zqGetCurrentFiber()
{
    return currentFiber();
}

void* zqGetFiberData(const zqFiber* fiber)
{
    return fiber != nullptr ? fiber->parameter : nullptr;
}
