// The stack thread's timer wheel, and the timer start that the plug-in's
// tmr_start and tmr_cancel run in place of libre's (same list, same order
// for the timers that stay in libre's list; see LibreAdaptation.h).
#include "protocols/sip/toolkit/TimerWheel.h"

#include <re.h>

// libre's list of the calling thread's timers (exported, not in its headers).
extern "C" struct list* tmrl_get(void);

namespace siptk {

namespace {

const size_t kSlots = 2048; // 102 s at 50 ms a slot; longer timers go round

struct Wheel {
    // lists[0..kSlots-1] are the slots, lists[kSlots] the slot being run.
    struct list lists[kSlots + 1];
    uint64_t cursor = 0; // the next slot number (jiffies / kWheelSlotMs) to run
    size_t count = 0;
    struct tmr driver;
    bool holds(const struct tmr* t) const { return t->le.list >= &lists[0] && t->le.list <= &lists[kSlots]; }
};

thread_local Wheel* tl_wheel = nullptr;

bool firstLater(le* e, void* arg)
{
    return static_cast<const struct tmr*>(e->data)->jfs > *static_cast<const uint64_t*>(arg);
}

bool notLater(le* e, void* arg)
{
    return static_cast<const struct tmr*>(e->data)->jfs <= *static_cast<const uint64_t*>(arg);
}

// libre's own insertion into the thread's sorted list.
void listInsert(struct tmr* t)
{
    struct list* timers = tmrl_get();
    uint64_t now = tmr_jiffies();
    le* at;
    if (t->jfs <= now) {
        at = list_apply(timers, true, &firstLater, &t->jfs);
        if (at != nullptr)
            list_insert_before(timers, at, &t->le, t);
        else
            list_append(timers, &t->le, t);
    } else {
        at = list_apply(timers, false, &notLater, &t->jfs);
        if (at != nullptr)
            list_insert_after(timers, at, &t->le, t);
        else
            list_prepend(timers, &t->le, t);
    }
}

void wheelInsert(Wheel* w, struct tmr* t)
{
    uint64_t slot = t->jfs / kWheelSlotMs;
    if (slot < w->cursor)
        slot = w->cursor;
    list_append(&w->lists[slot % kSlots], &t->le, t);
    ++w->count;
}

void unlinkTimer(struct tmr* t)
{
    Wheel* w = tl_wheel;
    if (w != nullptr && w->holds(t))
        --w->count;
    list_unlink(&t->le);
}

void turn(void* arg)
{
    Wheel* w = static_cast<Wheel*>(arg);
    uint64_t now = tmr_jiffies();
    // Only slots wholly past: every timer in them is due or a later round.
    struct list* running = &w->lists[kSlots];
    while (w->cursor < now / kWheelSlotMs) {
        struct list* slot = &w->lists[w->cursor % kSlots];
        ++w->cursor;
        while (slot->head != nullptr) {
            le* e = slot->head;
            list_unlink(e);
            list_append(running, e, e->data);
        }
        while (running->head != nullptr) {
            struct tmr* t = static_cast<struct tmr*>(running->head->data);
            --w->count;
            list_unlink(&t->le);
            if (t->jfs > now) {
                wheelInsert(w, t);
                continue;
            }
            tmr_h* th = t->th;
            void* targ = t->arg;
            t->th = nullptr;
            if (th != nullptr)
                th(targ);
            if (tl_wheel != w)
                return; // the handler removed the wheel
        }
    }
    tmr_start(&w->driver, kWheelSlotMs, &turn, w);
}

} // namespace

void installTimerWheel()
{
    if (tl_wheel != nullptr)
        return;
    Wheel* w = new Wheel();
    for (struct list& l : w->lists)
        list_init(&l);
    tmr_init(&w->driver);
    w->cursor = tmr_jiffies() / kWheelSlotMs;
    tl_wheel = w;
    tmr_start(&w->driver, kWheelSlotMs, &turn, w);
}

void removeTimerWheel()
{
    Wheel* w = tl_wheel;
    if (w == nullptr)
        return;
    tmr_cancel(&w->driver);
    tl_wheel = nullptr;
    for (struct list& l : w->lists) {
        while (l.head != nullptr) {
            struct tmr* t = static_cast<struct tmr*>(l.head->data);
            list_unlink(&t->le);
            listInsert(t);
        }
    }
    delete w;
}

size_t wheelTimerCount()
{
    return tl_wheel != nullptr ? tl_wheel->count : 0;
}

void startTimer(struct tmr* tmr, uint64_t delay, tmr_h* th, void* arg)
{
    if (tmr == nullptr)
        return;
    if (tmr->th != nullptr)
        unlinkTimer(tmr);
    tmr->th = th;
    tmr->arg = arg;
    if (th == nullptr)
        return;
    tmr->jfs = tmr_jiffies() + delay;
    Wheel* w = tl_wheel;
    if (w != nullptr && delay > kWheelThresholdMs)
        wheelInsert(w, tmr);
    else
        listInsert(tmr);
}

} // namespace siptk
