#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQSysInfo.h"
#include "platform/zqFileSystem.h"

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

namespace {

// Joins a name below a directory; a name that would leave it gives nothing.
bool joinBelow(const ZQString& directory, const ZQString& name, ZQString& path)
{
    return plq::util::ZQFileUtil::resolvePath(directory, name, path, false, false);
}

// The first element named name in the tree below node.
ZQConfigNode* findElement(ZQConfigNode* node, const ZQString& name)
{
    if (node == nullptr)
        return nullptr;
    if (node->getName() == name)
        return node;
    for (ZQConfigNode* child : node->getChildren())
        if (ZQConfigNode* found = findElement(child, name))
            return found;
    return nullptr;
}

} // namespace

bool scanDirectories(const std::vector<ZQString>* markers, const ZQString& directory, std::vector<ZQString>& out)
{
    if (directory.isEmpty())
        return false;
    std::vector<ZQFsDirEntry> entries;
    if (!zqFsListDir(directory.toMultiByte().c_str(), entries))
        return false;
    for (const ZQFsDirEntry& e : entries) {
        if (!e.isDir || e.name == "." || e.name == "..")
            continue;
        ZQString name(e.name.c_str());
        if (markers == nullptr || markers->empty()) {
            out.push_back(name);
            continue;
        }
        ZQString sub, marker;
        if (!joinBelow(directory, name, sub))
            continue;
        for (const ZQString& m : *markers)
            if (joinBelow(sub, m, marker) && plq::util::ZQFileUtil::isFile(marker))
                out.push_back(name);
    }
    return !out.empty();
}

bool listAdaptorDirectories(const ZQString& directory, std::vector<ZQString>& out)
{
    std::vector<ZQString> markers{ZQString("Adaptor.xml")};
    return scanDirectories(&markers, directory, out);
}

bool listVHostDirectories(const ZQString& directory, std::vector<ZQString>& out)
{
    std::vector<ZQString> markers{ZQString("Vhost.xml"), ZQString("Vhost.xml.disabled")};
    return scanDirectories(&markers, directory, out);
}

void collectApplications(const ZQString& directory, std::map<ZQString, ZQString>& applications)
{
    ZQString dir(directory);
    dir.trim();
    plq::util::ZQFileUtil::nameToNative(dir);
    if (!plq::util::ZQFileUtil::dirExists(dir))
        return;
    std::vector<ZQString> names;
    scanDirectories(nullptr, dir, names);
    for (const ZQString& n : names)
        applications.emplace(n, dir);
}

bool collectVHostApplications(std::map<ZQString, ZQString>& applications, const ZQString& vhostDirectory)
{
    ZQString file;
    if (!joinBelow(vhostDirectory, ZQString("Vhost.xml"), file))
        return false;
    ZQConfigNodePtr tree = ZQConfig::processFile(file);
    if (tree.Ptr() == nullptr)
        return false;
    if (ZQConfigNode* apps = findElement(tree.Ptr(), ZQString("AppsDir"))) {
        std::vector<ZQMBString> entries;
        splitString(entries, apps->getData().toMultiByte(), ';');
        for (const ZQMBString& e : entries)
            collectApplications(ZQString(e.c_str()), applications);
    }
    if (applications.empty())
        collectApplications(vhostDirectory, applications);
    return !applications.empty();
}

ZQConfigNodePtr loadApplicationConfig(const ZQString& configDirectory, const ZQString& adaptor, const ZQString& vhost,
                                      const ZQString& application)
{
    ZQString adaptorDir, vhostDir, file;
    if (!joinBelow(configDirectory, adaptor, adaptorDir) || !joinBelow(adaptorDir, vhost, vhostDir) ||
        !joinBelow(vhostDir, ZQString("Application.xml"), file))
        return ZQConfigNodePtr();
    ZQConfigNodePtr tree = ZQConfig::processFile(file);
    if (tree.Ptr() == nullptr || application.isEmpty())
        return tree;

    ZQString mode("Local");
    ZQString appDir;
    ZQString vhostFile;
    ZQConfigNodePtr vhostTree;
    if (joinBelow(vhostDir, ZQString("Vhost.xml"), vhostFile))
        vhostTree = ZQConfig::processFile(vhostFile);
    if (vhostTree.Ptr() != nullptr) {
        if (ZQConfigNode* proxy = findElement(vhostTree.Ptr(), ZQString("Proxy"))) {
            ZQConfigNodePtr m = proxy->findNode(ZQString("Mode"));
            if (m.Ptr() != nullptr)
                mode = m->getData();
        }
        if (ZQConfigNode* apps = findElement(vhostTree.Ptr(), ZQString("AppsDir"))) {
            std::vector<ZQMBString> entries;
            splitString(entries, apps->getData().toMultiByte(), ';');
            for (ZQMBString& e : entries) {
                e.trim();
                ZQString candidate;
                if (!e.isEmpty() && joinBelow(ZQString(e.c_str()), application, candidate) &&
                    plq::util::ZQFileUtil::dirExists(candidate)) {
                    appDir = candidate;
                    break;
                }
            }
        }
    }
    if (!mode.toMultiByte().equalsIgnoreCase(ZQMBString("Local")))
        return tree;
    if (appDir.isEmpty()) {
        if (!joinBelow(vhostDir, application, appDir) || !plq::util::ZQFileUtil::dirExists(appDir))
            return ZQConfigNodePtr();
    }
    ZQString appFile;
    if (!joinBelow(appDir, ZQString("Application.xml"), appFile))
        return tree;
    ZQConfigNodePtr own = ZQConfig::processFile(appFile);
    if (own.Ptr() == nullptr)
        return tree;
    ZQConfigNodePtr merged = ZQConfig::mergeNodes(tree, own, false);
    // Files whose document elements differ do not merge: the virtual
    // host's settings stand.
    return merged.Ptr() != nullptr ? merged : tree;
}
