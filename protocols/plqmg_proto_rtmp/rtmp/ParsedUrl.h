// ParsedUrl: splits a server URL into scheme kind, host, port and path.
// Knows "rtmp://", "rtmpt://", "rtmps://", "http://", "https://", "ftp://"
// and "file://" (scheme prefixes in any letter case); file URLs become
// POSIX paths. Network paths (two slashes, a dotted host, a path) and
// ".mfp" files get kinds of their own.
//
// A plain value; one thread at a time.
#ifndef KVR_PROTO_RTMP_PARSEDURL_H
#define KVR_PROTO_RTMP_PARSEDURL_H

#include <cstdint>
#include <string>

class ParsedUrl {
public:
    enum Kind {
        KIND_HTTP = 0,    // http or https
        KIND_FTP = 1,
        KIND_FILE = 2,    // a local file or a plain path
        KIND_RTMP = 3,    // rtmp, rtmpt or rtmps
        KIND_NETWORK = 4, // two slashes, a dotted host name, a path
        KIND_MFP = 5,     // a local file ending in ".mfp"
    };

    ParsedUrl() = default;
    explicit ParsedUrl(const char* url) { set(url); }

    // Clears every field (kind 2, port 80), keeps the text and parses it.
    void set(const char* url);

    const char* text() const { return m_text.c_str(); }
    const char* host() const { return m_host.c_str(); }
    const char* path() const { return m_path.c_str(); }
    // 80 unless the URL names one; -1 for an RTMP scheme without a port
    // (the connection then picks it by scheme).
    int32_t port() const { return m_port; }
    Kind kind() const { return m_kind; }

private:
    void parseAuthority(const char* start);
    void parseFilePath(const char* rest);
    void detectNetworkPath();

    std::string m_text;
    std::string m_host;
    std::string m_path;
    int32_t m_port = 80;
    Kind m_kind = KIND_FILE;
};

#endif
