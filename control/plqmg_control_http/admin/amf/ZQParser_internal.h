// The nesting guard shared by the AMF0 and AMF3 halves of ZQParser.
#ifndef KVR_CONTROL_HTTP_ADMIN_AMF_ZQPARSER_INTERNAL_H
#define KVR_CONTROL_HTTP_ADMIN_AMF_ZQPARSER_INTERNAL_H

#include "control/plqmg_control_http/admin/amf/ZQParser.h"

// Counts the nesting of containers; a level beyond kMaxDepth fails.
class ZQParser::DepthGuard {
public:
    DepthGuard(ZQParser& parser, const ZQDataArray* container) : m_parser(parser), m_ok(true)
    {
        if (static_cast<int>(parser.m_path.size()) >= kMaxDepth) {
            m_ok = false;
            if (!parser.isWriting())
                parser.fail();
            return;
        }
        parser.m_path.push_back(container);
    }
    ~DepthGuard()
    {
        if (m_ok)
            m_parser.m_path.pop_back();
    }
    bool ok() const { return m_ok; }

private:
    ZQParser& m_parser;
    bool m_ok;
};

#endif
