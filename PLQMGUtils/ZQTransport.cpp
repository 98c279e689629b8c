/*
 * Supplies the defaults a session gets when it overrides neither the synchronous write nor the
 * idle-sweep question, and builds the cross-domain policy reply. The built-in policy is the
 * fallback; a configured file with content takes its place.
 */
#include "PLQMGUtils/ZQTransport.h"

#include <cstdio>
#include <cstring>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQFileUtil.h"

namespace {

const char kBuiltInPolicy[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                              "<cross-domain-policy>\n"
                              "    <allow-access-from domain=\"*\"/>\n"
                              "    <site-control permitted-cross-domain-policies=\"master-only\"/>\n"
                              "</cross-domain-policy>\n";

} // namespace

int ITransport::writeSync(const ZQBuffer&)
{
    return -1;
}

int ZQTransport::writeSync(const ZQBuffer& buffer)
{
    return ITransport::writeSync(buffer);
}

bool ZQTransport::canGC()
{
    return ITransport::canGC();
}

void ZQTransport::processCrossdomain(const ZQConfigNodePtr& node, std::vector<char>& out)
{
    // sizeof counts the terminating zero, which the document carries.
    out.insert(out.end(), kBuiltInPolicy, kBuiltInPolicy + sizeof(kBuiltInPolicy));
    // From here each early return leaves the built-in policy in out, so a missing node, path or
    // file still yields a complete document.
    if (!node)
        return;
    ZQConfigNodePtr child = ZQConfigNode::SafeFindNode(node, u"CrossDomainPath");
    if (!child)
        return;
    ZQString path = child->getData();
    if (path.isEmpty() || !plq::util::ZQFileUtil::fileExists(path))
        return;
    FILE* f = plq::util::ZQFileUtil::fopen(path, u"rb");
    if (f == nullptr)
        return;
    // The size only tells whether there is content; an empty file keeps the built-in policy.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
            out.clear();
            char piece[1024];
            for (;;) {
                size_t n = std::fread(piece, 1, sizeof(piece), f);
                out.insert(out.end(), piece, piece + n);
                // A short piece ends the loop: a 1024-byte file fills the first piece, then reads
                // 0 bytes and stops.
                if (n < sizeof(piece))
                    break;
            }
            out.push_back('\0');
        }
    }
    std::fclose(f);
}
