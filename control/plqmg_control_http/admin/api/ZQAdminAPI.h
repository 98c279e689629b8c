// ZQAdminAPI: the method table of the HTTP administration API, built from
// the signature text compiled into the plug-in, and the check that binds a
// request's query parameters into its command in table order.
//
// Threads: the table is built once (on first use, under a once flag) and is
// read-only afterwards; check runs on the request's thread over the
// request's own command and parameter map, without locks.
#ifndef KVR_CONTROL_HTTP_ADMIN_API_ZQADMINAPI_H
#define KVR_CONTROL_HTTP_ADMIN_API_ZQADMINAPI_H

#include <map>
#include <set>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"

class ZQAmfValue;
class ZQCommand;

class ZQAdminAPI {
public:
    // Byte order after folding A-Z to a-z.
    struct NoCaseLess {
        bool operator()(const ZQMBString& a, const ZQMBString& b) const;
    };

    struct Parameter {
        // Alternatives of the type word and of the name word, byte order.
        std::set<ZQMBString> types;
        std::set<ZQMBString> names;
        // The name word as declared, bars included.
        ZQMBString label;
    };

    struct Method {
        ZQMBString name;
        std::vector<Parameter> required;
        std::vector<Parameter> optional;
        bool variadic = false;
    };

    using MethodTable = std::map<ZQMBString, Method, NoCaseLess>;
    // The request's query keys and texts; keys differing in case are one.
    using ParameterMap = std::map<ZQMBString, ZQMBString, NoCaseLess>;

    // Thrown inside the check after setError; never leaves it.
    class ProcessingException {};

    // Builds the process-wide table from the built-in signature text (once).
    static void loadSignatures();
    // Parses a signature text into table (entries with equal names replace
    // earlier ones). The parser has no error path.
    static void parseSignatures(const char* text, MethodTable& table);
    // The method of that name, ignoring case; null when none.
    static const Method* findMethod(const ZQMBString& name);
    static ZQString describeMethod(const Method& method);
    static ZQString joinNames(const Parameter& parameter);

    // True when the method exists, every key is accepted and the arguments
    // are bound into command; false with command turned into the error
    // reply ("_error", the status object as its only argument).
    static bool check(const ZQMBString& methodName, ZQCommand& command, const ParameterMap& parameters);
    static void setError(ZQCommand& command, const ZQMBString& code, const ZQMBString& description);
    // A string (plain or quoted) or a strict array of strings. False when
    // the text gives no value; remaining then gets what follows the opening
    // "[", "{" or quote (empty for an empty or blank text).
    static bool parseValue(const ZQMBString& text, ZQAmfValue& out, ZQMBString* remaining = nullptr);
    static bool parseNumber(const ZQMBString& text, ZQAmfValue& out);
    static ZQAmfValue makeNumber(double d);

private:
    static void checkKeys(const Method& method, ZQCommand& command, const ParameterMap& parameters);
    static void bindParameters(const std::vector<Parameter>& list, bool refuseMissing, ZQCommand& command,
                               const ParameterMap& parameters);
    static bool bindArgument(const ZQMBString& name, ZQCommand& command, const ParameterMap& parameters);
};

#endif
