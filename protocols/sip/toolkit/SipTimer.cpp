// One-shot timers on the stack thread's loop.
#include "protocols/sip/toolkit/SipStack_internal.h"

namespace siptk {

struct Timer::Impl {
    struct tmr t;
    std::function<void()> handler;
    static void fire(void* arg)
    {
        Impl* self = static_cast<Impl*>(arg);
        // The handler may re-arm this timer, which replaces the stored one.
        std::function<void()> handler = self->handler;
        try {
            if (handler)
                handler();
        } catch (...) {
        }
    }
};

Timer::Timer() : m_impl(new Impl)
{
    tmr_init(&m_impl->t);
}

Timer::~Timer()
{
    tmr_cancel(&m_impl->t);
    delete m_impl;
}

int Timer::start(uint64_t milliseconds, std::function<void()> handler)
{
    if (tl_stack == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    m_impl->handler = std::move(handler);
    tmr_start(&m_impl->t, milliseconds, &Impl::fire, m_impl);
    return SIPTK_OK;
}

void Timer::cancel()
{
    tmr_cancel(&m_impl->t);
}

bool Timer::running() const
{
    return tmr_isrunning(&m_impl->t);
}

} // namespace siptk
