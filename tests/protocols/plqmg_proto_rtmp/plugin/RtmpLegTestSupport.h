// The RTMP plug-in inside a test process with a gateway of its own: the
// runtime on a temporary base directory (CallTestLegs.h: the "callu" test
// legs, the test codecs, the built-in nodes and a workflow of the test's
// own), an rtmp.xml written by the test, the "rtmp" leg factory and the
// connection manager; and reading the arrays of strings the gateway sent
// to the media-server simulator back from its log.
#ifndef KVR_TESTS_RTMP_PLUGIN_RTMPLEGTESTSUPPORT_H
#define KVR_TESTS_RTMP_PLUGIN_RTMPLEGTESTSUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "core/KVRRuntime.h"
#include "protocols/plqmg_proto_rtmp/RTMPCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"
#include "tests/core/CallTestLegs.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpSimPeer.h"

namespace rtmplegs {

inline std::string mb(const ZQString& text)
{
    return std::string(text.toMultiByte().c_str());
}

// One "array" line of the simulator's log.
struct SimArray {
    int session = 0;
    std::string app;
    std::string method;
    std::vector<std::string> strings;
    // The text at index i, empty beyond the end.
    std::string at(size_t i) const { return i < strings.size() ? strings[i] : std::string(); }
};

// The JSON string that starts at text[pos] (a quote); pos moves past it.
inline std::string jsonString(const std::string& text, size_t& pos)
{
    std::string out;
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\' && pos + 1 < text.size()) {
            ++pos;
            if (text[pos] == 'u' && pos + 4 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(pos + 1, 4), nullptr, 16) & 0x7f);
                pos += 4;
                continue;
            }
            out += text[pos] == 'n' ? '\n' : text[pos] == 't' ? '\t' : text[pos];
            continue;
        }
        out += text[pos];
    }
    ++pos;
    return out;
}

inline std::string jsonField(const std::string& line, const std::string& key)
{
    size_t at = line.find("\"" + key + "\": \"");
    if (at == std::string::npos)
        return std::string();
    size_t pos = at + key.size() + 4;
    return jsonString(line, pos);
}

// Every array the gateway sent, oldest first.
inline std::vector<SimArray> simArrays(rtmpsim::Simulator& sim)
{
    std::vector<SimArray> arrays;
    for (const std::string& line : sim.events()) {
        if (line.find("\"event\": \"array\"") == std::string::npos)
            continue;
        SimArray array;
        array.session = static_cast<int>(rtmpsim::jsonNumber(line, "session"));
        array.app = jsonField(line, "app");
        array.method = jsonField(line, "name");
        size_t pos = line.find("\"strings\": [");
        if (pos == std::string::npos)
            continue;
        pos += 12;
        while (pos < line.size() && line[pos] != ']') {
            if (line[pos] == '"')
                array.strings.push_back(jsonString(line, pos));
            else
                ++pos;
        }
        arrays.push_back(array);
    }
    return arrays;
}

// Arrays whose texts at the given positions are the given ones.
inline std::vector<SimArray> findArrays(rtmpsim::Simulator& sim, const std::vector<std::pair<size_t, std::string>>& match)
{
    std::vector<SimArray> found;
    for (const SimArray& array : simArrays(sim)) {
        bool all = true;
        for (const auto& [index, text] : match)
            all = all && array.at(index) == text;
        if (all)
            found.push_back(array);
    }
    return found;
}

inline bool waitArrays(rtmpsim::Simulator& sim, const std::vector<std::pair<size_t, std::string>>& match, size_t count,
                       double seconds = 15)
{
    return rtmpsim::waitFor([&] { return findArrays(sim, match).size() >= count; }, seconds);
}

// A server message as the simulator's "send_array" action takes it:
// header for the destination type and id, then the parameters.
inline std::string serverArray(int destinationType, const std::string& destinationId,
                               const std::vector<std::string>& params)
{
    std::string out = "[\"0\", \"sim\", \"4\", \"" + destinationId + "\", \"" + std::to_string(destinationType) +
                      "\", \"7\", \"9\"";
    for (const std::string& p : params)
        out += ", \"" + p + "\"";
    return out + "]";
}

// The test gateway with the RTMP plug-in; rtmpXml is written to conf/
// before the connection manager reads it, and beforeManager (when given)
// runs on the started runtime before the manager connects anything. True
// when ready.
inline bool startRtmpTestGateway(const std::string& contexts, const std::string& rtmpXml, std::string& error,
                                 const std::function<void()>& beforeManager = {})
{
    if (!startCallTestGateway(contexts, error))
        return false;
    if (beforeManager)
        beforeManager();
    std::string conf = mb(KVRRuntime::getInstance()->getDir(KVR_DIR_CONFIG));
    rtmpsim::writeFile(conf + "/rtmp.xml", rtmpXml);
    g_rtmpManagerSettings.readinessPolls = 0;
    g_rtmpManagerSettings.housekeepingMillis = 1000;
    KVRPluginManager* plugins = KVRPluginManager::getInstance();
    plugins->registerCallLegPluginFactory(ZQString("rtmp"), new ProtoRTMPLegFactory());
    if (!RTMPConnectionManager::getInstance(plugins)) {
        error = "no connection manager";
        return false;
    }
    return true;
}

} // namespace rtmplegs

#endif
