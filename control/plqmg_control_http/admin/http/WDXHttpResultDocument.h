// The XML result document of the HTTP administration interface: the first
// argument of a reply message (normally the result object with "level",
// "code", "timestamp", "description" and "data") rendered as elements
// inside <result>, or one of the two canned documents.
//
// Text and attribute values are escaped, bytes that XML cannot carry (bad
// UTF-8, control characters) become U+FFFD, and a member name that is no
// XML name is written in the "_" form (characters a name cannot hold
// become "_") or, with adminElem, as <elem name="...">. A container met
// again inside itself renders as empty.
//
// Threads: stateless; any thread.
#ifndef KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPRESULTDOCUMENT_H
#define KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPRESULTDOCUMENT_H

#include <string>
#include <vector>

class ZQAmfValue;
class ZQDataArray;

namespace plq {
class ZQMessage;
}

class WDXHttpResultDocument {
public:
    struct Settings {
        // Element form for member names that are no XML names.
        bool adminElem = false;
        // Size limit in MiB; values below 1 count as 1.
        int maxResponseMiB = 1;
    };

    // The reply body (UTF-8, no terminating zero): the rendered document for
    // a command or data message (types 20, 17, 18, 15) with at least one
    // argument, else the "unimplemented" document; the "too large" one when
    // the rendering exceeds the limit. A null reply is unimplemented.
    static std::string render(const plq::ZQMessage* reply, const Settings& settings);
    // Appends the rendering of value with the given tab indentation.
    static void renderValue(const ZQAmfValue& value, const std::string& indent, bool adminElem, std::string& out);
    static std::string unimplementedDocument();
    static std::string tooLargeDocument();

private:
    // Stops descending once out holds more than limit bytes (shared
    // containers can make a small value render huge).
    static void renderValueOnPath(const ZQAmfValue& value, const std::string& indent, bool adminElem,
                                  std::string& out, std::vector<const ZQDataArray*>& path, size_t limit);
};

#endif
