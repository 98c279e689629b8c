// Load shedding: the lag of received datagrams and the 503 for new INVITEs
// that waited past the lag limit, came while the loop as a whole was behind,
// or found the call code short (the set-up gauge's causes).
#include "protocols/sip/toolkit/SipStack_internal.h"

#include "platform/zqSocketStamp.h"

namespace siptk {

void Stack::Impl::learnSocket(const sip_msg* msg)
{
    if (offline || msg->tp != SIP_TRANSP_UDP || msg->sock == nullptr)
        return;
    for (const auto& known : udpSockets) {
        if (sa_cmp(&known.first, &msg->dst, SA_ALL))
            return;
    }
    int fd = udp_sock_fd(static_cast<const udp_sock*>(msg->sock), sa_af(&msg->dst));
    if (fd >= 0 && udpSockets.size() < 16)
        udpSockets.emplace_back(msg->dst, fd);
}

int64_t Stack::Impl::measureLag(const sa& dst, bool record)
{
    for (const auto& known : udpSockets) {
        if (!sa_cmp(&known.first, &dst, SA_ALL))
            continue;
        int64_t stamp;
        if (!zqLastDatagramStamp(known.second, stamp))
            return -1;
        int64_t us = lagClock.ageUs(stamp, clockSettleUs());
        if (us < 0)
            return -1;
        if (record)
            lag.record(tmr_jiffies(), us);
        return us / 1000;
    }
    return -1;
}

// A loop behind by a fifth of the lag limit over the shedding window takes
// no new call: each one brings a dozen more messages to a loop already late
// with them. Behind as a whole: the median datagram was that late, with
// enough datagrams that it is load; one slow turn (a stall that a few
// percent of the datagrams waited out) is not.
const uint64_t kBehindSamples = 200;
const int kBehindShare = 5;

bool Stack::Impl::loopBehind() const
{
    LoadReport r;
    lag.read(tmr_jiffies(), r, kShedWindowSeconds);
    const int limit = lagLimitMs.load(std::memory_order_relaxed);
    return r.samples >= kBehindSamples && r.lagP50Ms > static_cast<double>(limit) / kBehindShare;
}

int64_t Stack::Impl::clockSettleUs() const
{
    int64_t twice = 2000 * static_cast<int64_t>(lagLimitMs.load(std::memory_order_relaxed));
    return twice > 2000000 ? twice : 2000000;
}

bool Stack::Impl::shedInvite(const sip_msg* msg)
{
    learnSocket(msg);
    if (offline || msg->tp != SIP_TRANSP_UDP)
        return false;
    int64_t waited = measureLag(msg->dst, false);
    if (waited < 0 || waited <= lagLimitMs.load(std::memory_order_relaxed)) {
        // No lag: refused still when the call code has no room for a call
        // or its new calls wait too long (the set-up gauge).
        CallSetupGauge& gauge = callSetupGauge();
        int cause = loopBehind() ? REFUSED_STACK_BEHIND : gauge.refusal(monotonicMs());
        if (cause < 0)
            return false;
        gauge.refused(static_cast<LoadRefusal>(cause));
    } else {
        refusedInvites.fetch_add(1, std::memory_order_relaxed);
    }
    // In a server transaction of libre's own, which answers the INVITE's
    // retransmissions with the same 503 (and takes its ACK) however the lag
    // stands when they come: a retransmission is never a new call.
    (void)sip_treplyf(nullptr, nullptr, stack, msg, false, 503, reasonPhrase(503), "%sContent-Length: 0\r\n\r\n",
                      kRetryAfterHeader);
    return true;
}

void Stack::setLagLimit(int milliseconds)
{
    m_impl->lagLimitMs.store(milliseconds > 0 ? milliseconds : kDefaultLagLimitMs, std::memory_order_relaxed);
}

LoadReport Stack::loadReport() const
{
    LoadReport r;
    m_impl->lag.read(tmr_jiffies(), r);
    r.refusedInvites = m_impl->refusedInvites.load(std::memory_order_relaxed);
    r.lagLimitMs = m_impl->lagLimitMs.load(std::memory_order_relaxed);
    r.busyPercent = (m_impl->busyPermille.load(std::memory_order_relaxed) + 5) / 10;
    return r;
}

} // namespace siptk
