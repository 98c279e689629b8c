#include "control/plqmg_control_http/admin/api/ZQAdminAPI.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "control/plqmg_control_http/admin/amf/ZQAmfValue.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"

namespace {

const char kSignatures[] =
    "kvrCommand(string command|cmdName , [string args]);KVRGetOID(string OID|objectId);KVRSaveConfig([string "
    "OID]);KVRRevertConfigChanges();KVRSetOIDAttrib(string OID|objectId, string attrib|Attribute, [string "
    "value]);KVRSetOIDValue(string OID|objectId, [string value]);getKVRStatus();getCallDetails();getPluginStatus("
    "string plugin|pluginName);changePluginConf(string plugin|pluginName , string args|arguments);"
    "addAudioDumpFilter(string accountId|AccountId , [string scoId|ScoId]);getAudioDumpFilters();"
    "saveAudioDumpFilters();clearAudioDumpFilters();stopKVR(string restart|restartNow , string wait|waitNow);";

ZQAdminAPI::MethodTable* g_table = nullptr;
std::once_flag g_tableOnce;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isWhite(s[b]))
        ++b;
    while (e > b && isWhite(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Maximal runs of characters not in cuts.
std::vector<std::string> runs(const std::string& s, const char* cuts)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::strchr(cuts, s[i]) != nullptr)
            ++i;
        size_t start = i;
        while (i < s.size() && std::strchr(cuts, s[i]) == nullptr)
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> words(const std::string& s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i]))
            ++i;
        size_t start = i;
        while (i < s.size() && !isBlank(s[i]))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Trimmed, non-empty alternatives of a word cut at "|".
std::vector<std::string> alternatives(const std::string& word)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = word.find('|', start);
        std::string piece = trimmed(word.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (!piece.empty())
            out.push_back(piece);
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return out;
}

ZQMBString mb(const std::string& s)
{
    return ZQMBString(s.c_str(), static_cast<int>(s.size()));
}

const char* orEmpty(const ZQMBString& s)
{
    return s.c_str() == nullptr ? "" : s.c_str();
}

[[noreturn]] void fail(ZQCommand& command, const char* code, const std::string& description)
{
    ZQAdminAPI::setError(command, code, mb(description));
    throw ZQAdminAPI::ProcessingException();
}

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

// The text after an opening quote up to its unescaped twin.
bool parseQuoted(const char* p, const char* end, char quote, std::string& out)
{
    while (p < end && *p != quote) {
        if (*p != '\\') {
            out += *p++;
            continue;
        }
        ++p;
        if (p == end)
            break;
        char c = *p;
        if (c >= '0' && c <= '3') {
            if (p + 1 == end)
                return false;
            int v = 0;
            const char* stop = p + 3 < end ? p + 3 : end;
            const char* q = p;
            while (q < stop && isOctal(*q))
                v = v * 8 + (*q++ - '0');
            out += static_cast<char>(v);
            p = stop;
            continue;
        }
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        ++p;
    }
    return true;
}

} // namespace

bool ZQAdminAPI::NoCaseLess::operator()(const ZQMBString& a, const ZQMBString& b) const
{
    return strcasecmp(orEmpty(a), orEmpty(b)) < 0;
}

void ZQAdminAPI::parseSignatures(const char* text, MethodTable& table)
{
    for (const std::string& methodText : runs(text == nullptr ? "" : text, ";")) {
        size_t i = 0;
        while (i < methodText.size() && (methodText[i] == '(' || methodText[i] == ')'))
            ++i;
        size_t start = i;
        while (i < methodText.size() && methodText[i] != '(' && methodText[i] != ')')
            ++i;
        if (i == start)
            continue;
        Method method;
        method.name = mb(trimmed(methodText.substr(start, i - start)));
        while (i < methodText.size() && (methodText[i] == '(' || methodText[i] == ')'))
            ++i;
        start = i;
        while (i < methodText.size() && methodText[i] != '(' && methodText[i] != ')')
            ++i;
        std::string list = methodText.substr(start, i - start);

        std::vector<std::string> segments = runs(list, "[]");
        bool optionalDone = false;
        for (size_t s = 0; s < segments.size(); ++s) {
            bool required = s == 0;
            if (!required && optionalDone)
                break;
            for (const std::string& piece : runs(segments[s], ",")) {
                std::vector<std::string> w = words(piece);
                Parameter parameter;
                bool dropped = false;
                if (!w.empty()) {
                    for (const std::string& type : alternatives(w[0])) {
                        if (!required && type == "...") {
                            method.variadic = true;
                            dropped = true;
                        } else {
                            parameter.types.insert(mb(type));
                        }
                    }
                }
                if (dropped) {
                    optionalDone = true;
                    break;
                }
                if (w.size() > 1) {
                    parameter.label = mb(w[1]);
                    for (const std::string& name : alternatives(w[1]))
                        parameter.names.insert(mb(name));
                }
                (required ? method.required : method.optional).push_back(parameter);
            }
        }
        table.erase(method.name);
        table.emplace(method.name, method);
    }
}

void ZQAdminAPI::loadSignatures()
{
    std::call_once(g_tableOnce, [] {
        // Never destroyed: request threads may still read it at exit.
        MethodTable* table = new MethodTable();
        parseSignatures(kSignatures, *table);
        g_table = table;
    });
}

const ZQAdminAPI::Method* ZQAdminAPI::findMethod(const ZQMBString& name)
{
    loadSignatures();
    auto it = g_table->find(name);
    return it == g_table->end() ? nullptr : &it->second;
}

ZQString ZQAdminAPI::joinNames(const Parameter& parameter)
{
    std::string joined;
    for (const ZQMBString& n : parameter.names) {
        if (!joined.empty())
            joined += '|';
        joined += orEmpty(n);
    }
    return ZQString(joined.c_str());
}

ZQString ZQAdminAPI::describeMethod(const Method& method)
{
    ZQString text(orEmpty(method.name));
    text += ZQString("(");
    for (size_t i = 0; i < method.required.size(); ++i) {
        text += ZQString(i == 0 ? " " : ", ");
        text += joinNames(method.required[i]);
    }
    if (!method.optional.empty() || method.variadic) {
        text += ZQString(" [");
        for (size_t i = 0; i < method.optional.size(); ++i) {
            if (i > 0)
                text += ZQString(", ");
            text += joinNames(method.optional[i]);
        }
        if (!method.optional.empty() && method.variadic)
            text += ZQString(" ");
        if (method.variadic)
            text += ZQString("...");
        text += ZQString("] ");
    }
    text += ZQString(")");
    return text;
}

void ZQAdminAPI::setError(ZQCommand& command, const ZQMBString& code, const ZQMBString& description)
{
    command.setErrorName();
    command.clearArgs();
    command.setStatus("error", code, description);
}

bool ZQAdminAPI::parseValue(const ZQMBString& text, ZQAmfValue& out, ZQMBString* remaining)
{
    if (remaining != nullptr)
        *remaining = ZQMBString("");
    const char* p = orEmpty(text);
    const char* end = p + text.size();
    while (p < end && isWhite(*p))
        ++p;
    if (p == end)
        return false;
    char first = *p;
    if (first == '"' || first == '\'') {
        std::string value;
        if (!parseQuoted(p + 1, end, first, value)) {
            if (remaining != nullptr)
                *remaining = ZQMBString(p + 1, static_cast<int>(end - p - 1));
            return false;
        }
        out.setString(value.c_str(), static_cast<int>(value.size()));
        return true;
    }
    if (first == '[') {
        const char* close = static_cast<const char*>(std::memchr(p + 1, ']', static_cast<size_t>(end - p - 1)));
        if (close == nullptr) {
            if (remaining != nullptr)
                *remaining = ZQMBString(p + 1, static_cast<int>(end - p - 1));
            return false;
        }
        std::vector<ZQMBString> pieces;
        splitString(pieces, ZQMBString(p + 1, static_cast<int>(close - p - 1)), ',');
        ZQDataArrayPtr c(new ZQDataArray());
        c->reserve(static_cast<int>(pieces.size()));
        for (size_t i = 0; i < pieces.size(); ++i) {
            pieces[i].trim();
            ZQAmfValue element;
            element.setString(pieces[i]);
            c->set(static_cast<int>(i), ZQMBString(), element);
        }
        out.setContainer(c.Ptr(), ZQAmfValue::STRICT_ARRAY);
        return true;
    }
    if (first == '{') {
        if (remaining != nullptr)
            *remaining = ZQMBString(p + 1, static_cast<int>(end - p - 1));
        return false;
    }
    while (end > p && isWhite(end[-1]))
        --end;
    out.setString(p, static_cast<int>(end - p));
    return true;
}

bool ZQAdminAPI::parseNumber(const ZQMBString& text, ZQAmfValue& out)
{
    std::string s(orEmpty(text), static_cast<size_t>(text.size()));
    size_t b = 0;
    while (b < s.size() && isWhite(s[b]))
        ++b;
    size_t e = b;
    while (e < s.size() && !isWhite(s[e]))
        ++e;
    out = makeNumber(std::strtod(s.substr(b, e - b).c_str(), nullptr));
    return true;
}

ZQAmfValue ZQAdminAPI::makeNumber(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}

bool ZQAdminAPI::bindArgument(const ZQMBString& name, ZQCommand& command, const ParameterMap& parameters)
{
    auto it = parameters.find(name);
    if (it == parameters.end())
        return false;
    ZQAmfValue value;
    ZQMBString remaining;
    if (!parseValue(ZQMBString(it->second), value, &remaining))
        fail(command, "Admin.API.MisformattedData", std::string(orEmpty(remaining), remaining.size()) + " - Unable to parse!");
    command.addArg(value);
    return true;
}

void ZQAdminAPI::bindParameters(const std::vector<Parameter>& list, bool refuseMissing, ZQCommand& command,
                                const ParameterMap& parameters)
{
    for (const Parameter& parameter : list) {
        if (parameter.names.empty())
            continue;
        bool bound = false;
        for (const ZQMBString& name : parameter.names) {
            if (bindArgument(name, command, parameters)) {
                bound = true;
                break;
            }
        }
        if (!bound && refuseMissing)
            fail(command, "Admin.API.MissingArgument",
                 std::string("Expecting ") + orEmpty(parameter.label) + " - Parameter not found!");
    }
}

void ZQAdminAPI::checkKeys(const Method& method, ZQCommand& command, const ParameterMap& parameters)
{
    for (const auto& entry : parameters) {
        const char* key = orEmpty(entry.first);
        if (strcasecmp(key, "auser") == 0 || strcasecmp(key, "apswd") == 0 || strcasecmp(key, "_wdx_vhost") == 0)
            continue;
        if (std::strlen(key) > 3 && strncasecmp(key, "arg", 3) == 0 &&
            (std::strtol(key + 3, nullptr, 10) != 0 || std::strcmp(key + 3, "0") == 0))
            continue;
        bool declared = false;
        for (const std::vector<Parameter>* list : {&method.required, &method.optional}) {
            for (const Parameter& p : *list)
                for (const ZQMBString& n : p.names)
                    if (strcasecmp(orEmpty(n), key) == 0)
                        declared = true;
        }
        if (!declared)
            fail(command, "Admin.API.InvalidArgument", std::string(key) + " - Invalid parameter!");
    }
}

bool ZQAdminAPI::check(const ZQMBString& methodName, ZQCommand& command, const ParameterMap& parameters)
{
    const Method* method = findMethod(methodName);
    if (method == nullptr) {
        setError(command, "Admin.API.InvalidMethod",
                 mb(std::string(orEmpty(methodName), methodName.size()) + " - No such method found!"));
        return false;
    }
    command.setMethodName(methodName);
    try {
        checkKeys(*method, command, parameters);
        bindParameters(method->required, true, command, parameters);
        bindParameters(method->optional, false, command, parameters);
        if (method->variadic) {
            char name[16];
            for (int i = 0; i < 64; ++i) {
                std::snprintf(name, sizeof name, "arg%d", i);
                if (!bindArgument(name, command, parameters))
                    break;
            }
        }
    } catch (const ProcessingException&) {
        return false;
    }
    return true;
}
