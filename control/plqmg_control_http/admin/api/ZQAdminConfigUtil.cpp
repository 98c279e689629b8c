#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQSysInfo.h"

namespace {

// The key's decimal value when configured (conversion stops at the first
// non-digit).
bool readInt(IResourceLimitLookup* lookup, const ZQConfigNodePtr& node, const char* key, long* value)
{
    ZQString text;
    if (!lookup->getResourceLimit(node, key, text) || text.isEmpty())
        return false;
    *value = std::strtol(text.toMultiByte().c_str(), nullptr, 10);
    return true;
}

void storeIf(bool (*accept)(long), IResourceLimitLookup* lookup, const ZQConfigNodePtr& node, const char* key,
             int* target)
{
    long v;
    if (target != nullptr && readInt(lookup, node, key, &v) && accept(v))
        *target = static_cast<int>(v);
}

bool nonZero(long v)
{
    return v != 0;
}
bool notMinusOne(long v)
{
    return v != -1;
}
bool positive(long v)
{
    return v > 0;
}
bool notNegative(long v)
{
    return v >= 0;
}

void perProcessor(int* target, unsigned processors)
{
    if (target != nullptr && *target < 0)
        *target = -*target * static_cast<int>(processors);
}

void lowerToMaximum(int* minimum, const int* maximum)
{
    if (minimum != nullptr && maximum != nullptr && *minimum > *maximum)
        *minimum = *maximum;
}

} // namespace

int splitString(std::vector<ZQMBString>& pieces, const ZQMBString& text, char separator)
{
    pieces.clear();
    const char* p = text.c_str();
    int n = p == nullptr ? 0 : text.size();
    int start = -1;
    for (int i = 0; i <= n; ++i) {
        bool cut = i == n || p[i] == separator;
        if (cut) {
            if (start >= 0)
                pieces.emplace_back(p + start, i - start);
            start = -1;
        } else if (start < 0) {
            start = i;
        }
    }
    return static_cast<int>(pieces.size());
}

// Connection keys are read only when the caller presets MinConnectionThreads
// (the HTTP client connector does, the administration adaptor does not);
// NumCRThreads only when its preset is not 0; PollThreads only when asked.
void readIOResourceLimits(IResourceLimitLookup* lookup, const ZQConfigNodePtr& node, int* minIOThreads,
                          int* maxIOThreads, int* crThreads, int* minConnectionThreads, int* maxConnectionThreads,
                          int* connectionQueueSize, int* threadPoolGC, int* socketTableSize, int* overflowBuckets,
                          int* pollThreads, unsigned processors)
{
    if (lookup != nullptr && node.Ptr() != nullptr) {
        storeIf(nonZero, lookup, node, "MinIOThreads", minIOThreads);
        storeIf(nonZero, lookup, node, "MaxIOThreads", maxIOThreads);
        if (pollThreads != nullptr)
            storeIf(nonZero, lookup, node, "PollThreads", pollThreads);
        if (crThreads != nullptr && *crThreads != 0)
            storeIf(nonZero, lookup, node, "NumCRThreads", crThreads);
        if (minConnectionThreads != nullptr && *minConnectionThreads != 0) {
            storeIf(nonZero, lookup, node, "MinConnectionThreads", minConnectionThreads);
            storeIf(nonZero, lookup, node, "MaxConnectionThreads", maxConnectionThreads);
            storeIf(notMinusOne, lookup, node, "MaxConnectionQueueSize", connectionQueueSize);
            storeIf(positive, lookup, node, "ThreadPoolGC", threadPoolGC);
        }
        storeIf(notNegative, lookup, node, "SocketTableSize", socketTableSize);
        storeIf(positive, lookup, node, "SocketOverflowBuckets", overflowBuckets);
    }
    if (processors == 0)
        processors = zqGetProcessorCount();
    perProcessor(minIOThreads, processors);
    perProcessor(maxIOThreads, processors);
    perProcessor(crThreads, processors);
    perProcessor(minConnectionThreads, processors);
    perProcessor(maxConnectionThreads, processors);
    lowerToMaximum(minIOThreads, maxIOThreads);
    lowerToMaximum(minConnectionThreads, maxConnectionThreads);
    if (threadPoolGC != nullptr) {
        long long ms = static_cast<long long>(*threadPoolGC) * 60000;
        *threadPoolGC = static_cast<int>(std::clamp<long long>(ms, INT_MIN, INT_MAX));
    }
}

void readSocketBufferSizes(IResourceLimitLookup* lookup, const ZQConfigNodePtr& node, int* sendBuffer,
                           int* receiveBuffer)
{
    if (lookup == nullptr)
        return;
    storeIf(positive, lookup, node, "SocketSndBuf", sendBuffer);
    storeIf(positive, lookup, node, "SocketRcvBuf", receiveBuffer);
}
