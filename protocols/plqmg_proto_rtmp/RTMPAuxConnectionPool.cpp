/*
 * Keeps count of leg slots spread over a set of RTMP connections, and opens or closes connections
 * when the free count leaves its bounds. The constructor reads the settings and, if the pool is
 * on, makes the first connections through rebalance. takeConnection and returnConnection call
 * rebalance whenever they changed the free count. Only takeConnection notices closed connections:
 * it drops the idle ones and moves the others from m_free to m_closedInUse. The list, both maps
 * and the counters must change together under m_lock.
 */
#include "protocols/plqmg_proto_rtmp/RTMPAuxConnectionPool.h"

#include <new>

#include "core/KVRLogger.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// The child's number when it is within [low, high], else fallback.
uint32_t setting(const ZQConfigNodePtr& node, const char* name, int low, int high, uint32_t fallback)
{
    // Starts from the fallback, so that it stands if the lookup writes nothing. A number out of
    // range is replaced, not clamped: LoadPerConnection 20 lies above 19 and gives 5.
    int value = static_cast<int>(fallback);
    ZQConfigNode::GetNodeDataNum(ZQConfigNode::SafeFindNode(node, ZQString(name)), value);
    return value >= low && value <= high ? static_cast<uint32_t>(value) : fallback;
}

} // namespace

RTMPAuxConnectionPool::RTMPAuxConnectionPool(const ZQConfigNodePtr& node, const std::vector<uint8_t>& connectArguments,
                                             const ZQString& serviceName, const RtmpMGMessageQueuePtr& queue,
                                             const ZQString& url)
    : m_connectArguments(connectArguments), m_serviceName(serviceName), m_url(url), m_queue(queue)
{
    ZQMutexLock guard(m_lock);
    configure(node);
}

RTMPAuxConnectionPool::~RTMPAuxConnectionPool()
{
    std::vector<RTMPConnectionPtr> released;
    {
        ZQMutexLock guard(m_lock);
        m_free.clear();
        m_closedInUse.clear();
        for (RTMPConnectionPtr& connection : m_connections)
            released.push_back(connection);
        m_connections.clear();
    }
    for (RTMPConnectionPtr& connection : released)
        connection->close();
}

void RTMPAuxConnectionPool::configure(const ZQConfigNodePtr& node)
{
    ZQString enabled;
    if (!node || !node->getAttribute(ZQString("enabled"), enabled) || enabled != ZQString("true"))
        return;
    m_load = setting(node, "LoadPerConnection", 1, 19, kDefaultLoadPerConnection);
    m_minFree = setting(node, "MinFreeSlots", 1, 999, kDefaultMinFreeSlots);
    m_maxFree = setting(node, "MaxFreeSlots", 1, 999, kDefaultMaxFreeSlots);
    if (m_maxFree < m_minFree) {
        logger()->log(RTMP, ERROR, "Error, Connection pool: MaxFreeSlots cannot be set less than MinFreeSlots");
        return;
    }
    // A gap of two loads puts the target at least one load above the minimum, so that grow always
    // has a connection to make. With load 5, minimum 10 and maximum 15 the gap is 5, below 10: the
    // maximum becomes 20 and the target 15.
    if (m_maxFree - m_minFree < 2 * m_load) {
        m_maxFree = m_minFree + 2 * m_load;
        logger()->log(RTMP, ERROR, "Too small value of <MaxFreeSlots> in rtmp.xml; using value %u", m_maxFree);
    }
    m_target = (m_minFree + m_maxFree) / 2;
    m_connectionCount = 0;
    m_totalSlots = 0;
    m_freeSlots = 0;
    m_enabled = true;
    rebalance();
}

void RTMPAuxConnectionPool::rebalance()
{
    if (m_freeSlots < m_minFree)
        grow();
    if (m_freeSlots > m_maxFree)
        shrink();
}

void RTMPAuxConnectionPool::grow()
{
    logger()->log(RTMP, DEBUG, "Auxiliary connection pool: Scaling up .... ");
    // m_freeSlots is below m_minFree here and so below m_target, which keeps the unsigned
    // subtraction from wrapping. The division rounds down: with the defaults the target is 55, so
    // an empty pool opens 55 / 5 = 11 connections, and one with 9 free slots opens 46 / 5 = 9 and
    // reaches 54.
    uint32_t count = (m_target - m_freeSlots) / m_load;
    for (uint32_t i = 0; i < count; ++i) {
        RTMPConnection* made = new (std::nothrow)
            RTMPConnection(m_url, ZQString(), RTMP_CATEGORY_AUX_LEG_SERVICE, m_connectArguments.data(),
                           static_cast<uint32_t>(m_connectArguments.size()), m_queue);
        if (made == nullptr || made->getNetConnection() == nullptr) {
            // A failed connection is neither listed nor counted, and the loop goes on, so the pool
            // can stay below its target until a later rebalance.
            RTMPConnectionPtr dropped(made);
            logger()->log(RTMP, ERROR, "Auxiliary connection pool: failed to create a new connection");
            continue;
        }
        RTMPConnectionPtr connection(made);
        m_connections.push_back(connection);
        m_free[connection] = m_load;
        ++m_connectionCount;
        m_totalSlots += m_load;
        m_freeSlots += m_load;
    }
    logger()->log(RTMP, DEBUG, "... Done. Total Auxiliary connections count: %d", static_cast<int>(m_connectionCount));
}

void RTMPAuxConnectionPool::shrink()
{
    logger()->log(RTMP, DEBUG, "Auxiliary connection pool: Scaling Down .... ");
    std::vector<RTMPConnectionPtr> released;
    // Ends the loop when no idle connection is left, even with the free slots still above the
    // target. With the defaults and enough idle connections, 101 free slots go down by 5 at a time
    // to 51.
    bool removed = true;
    while (removed && m_freeSlots >= m_target) {
        removed = false;
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            if (it->second != m_load)
                continue; // legs on it
            // Copied before the erase destroys the map's key.
            RTMPConnectionPtr connection = it->first;
            m_free.erase(it);
            m_freeSlots -= m_load;
            dropConnection(connection, released);
            removed = true;
            break;
        }
    }
    for (RTMPConnectionPtr& connection : released)
        connection->close();
    logger()->log(RTMP, DEBUG, "... Done. Total Auxiliary connections count: %d", static_cast<int>(m_connectionCount));
}

// Lowers the connection count and the total but not m_freeSlots, which the callers reduce first.
// The whole load leaves the total, so no leg may be on the connection any more.
void RTMPAuxConnectionPool::dropConnection(const RTMPConnectionPtr& connection,
                                           std::vector<RTMPConnectionPtr>& released)
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->Ptr() == connection.Ptr()) {
            released.push_back(*it);
            m_connections.erase(it);
            --m_connectionCount;
            m_totalSlots -= m_load;
            return;
        }
    }
}

bool RTMPAuxConnectionPool::isEnabled()
{
    ZQMutexLock guard(m_lock);
    return m_enabled;
}

RTMPConnectionPtr RTMPAuxConnectionPool::takeConnection()
{
    RTMPConnectionPtr taken;
    std::vector<RTMPConnectionPtr> released;
    {
        ZQMutexLock guard(m_lock);
        bool lost = false;
        // Erasing other entries of a std::map leaves this iterator valid, so the scan can go on
        // removing closed connections after the choice. The first connected entry wins, which
        // tends to fill one connection before the next.
        auto chosen = m_free.end();
        for (auto it = m_free.begin(); it != m_free.end();) {
            const RTMPConnectionPtr& connection = it->first;
            if (connection->isConnected() || !connection->hasFirstResponse()) {
                if (chosen == m_free.end() && connection->isConnected())
                    chosen = it;
                ++it; // usable, or still connecting
                continue;
            }
            // Closed: its free slots are gone; legs still on it keep it
            // until they give their slots back.
            RTMPConnectionPtr closed = connection;
            // With a load of 5 and 3 slots free, 2 legs are on the connection: m_freeSlots drops
            // by 3 and the 2 go into m_closedInUse.
            uint32_t used = m_load - it->second;
            m_freeSlots -= it->second;
            it = m_free.erase(it);
            if (used == 0)
                dropConnection(closed, released);
            else
                m_closedInUse[closed] = used;
            lost = true;
        }
        if (chosen != m_free.end()) {
            taken = chosen->first;
            // A full connection leaves m_free, so if it closes, that is noticed only after a leg
            // has given a slot back.
            if (--chosen->second == 0)
                m_free.erase(chosen);
            --m_freeSlots;
        }
        if (taken || lost)
            rebalance();
        if (!taken)
            logger()->log(RTMP, ERROR, "A free NetConnection is not available for this RTMP call leg, try again");
    }
    for (RTMPConnectionPtr& connection : released)
        connection->close();
    return taken;
}

void RTMPAuxConnectionPool::returnConnection(const RTMPConnectionPtr& connection)
{
    if (!connection)
        return;
    std::vector<RTMPConnectionPtr> released;
    {
        ZQMutexLock guard(m_lock);
        // Slots of a closed connection do not become free again; they only count down, and the
        // last one drops the connection.
        auto closed = m_closedInUse.find(connection);
        if (closed != m_closedInUse.end()) {
            if (--closed->second == 0) {
                m_closedInUse.erase(closed);
                dropConnection(connection, released);
            }
        } else {
            // A connection that was full has no entry: operator[] makes one at 0, which becomes 1.
            // The connection must come from takeConnection, or the counts no longer match.
            ++m_free[connection];
            ++m_freeSlots;
            rebalance();
        }
    }
    for (RTMPConnectionPtr& dropped : released)
        dropped->close();
}

void RTMPAuxConnectionPool::onStatus(const RtmpMGMessagePtr& message)
{
    ZQMutexLock guard(m_lock);
    if (!message || message->params.size() < 5) {
        logger()->log(RTMP, DEBUG, "invalid message recieved, discarded");
        return;
    }
    if (message->params[1] == ZQString("NetConnection.Connect.Success"))
        logger()->log(RTMP, INFO, "An auxiliary connection succeeded: %S",
                      RTMPConnection::maskUrl(message->sourceId).c_str());
    else
        logger()->log(RTMP, INFO, "An auxiliary connection closed: %S",
                      RTMPConnection::maskUrl(message->sourceId).c_str());
}

uint32_t RTMPAuxConnectionPool::connectionCount()
{
    ZQMutexLock guard(m_lock);
    return m_connectionCount;
}

uint32_t RTMPAuxConnectionPool::freeSlots()
{
    ZQMutexLock guard(m_lock);
    return m_freeSlots;
}

// Closed connections still in use count with their full load until their last leg gives its slot
// back.
uint32_t RTMPAuxConnectionPool::totalSlots()
{
    ZQMutexLock guard(m_lock);
    return m_totalSlots;
}

uint32_t RTMPAuxConnectionPool::loadPerConnection()
{
    ZQMutexLock guard(m_lock);
    return m_load;
}

uint32_t RTMPAuxConnectionPool::minFreeSlots()
{
    ZQMutexLock guard(m_lock);
    return m_minFree;
}

uint32_t RTMPAuxConnectionPool::maxFreeSlots()
{
    ZQMutexLock guard(m_lock);
    return m_maxFree;
}

std::vector<RTMPConnectionPtr> RTMPAuxConnectionPool::connections()
{
    ZQMutexLock guard(m_lock);
    return std::vector<RTMPConnectionPtr>(m_connections.begin(), m_connections.end());
}
