// Small configuration services of the administration server: splitting a
// byte string at one character and the readers of thread, queue and socket
// limits from a resource-limits node. Base64 values of the configuration
// (users' passwords marked encrypt="true", the HTTP client's proxy
// password) are decoded with Base64 of PLQMGUtils/ZQBase64.h.
//
// The readers take their values through the administration root's
// resource-limit lookup, reached here through IResourceLimitLookup.
//
// Threads: the caller's; the processor count is read once and kept.
#ifndef KVR_CONTROL_HTTP_ADMIN_API_ZQADMINCONFIGUTIL_H
#define KVR_CONTROL_HTTP_ADMIN_API_ZQADMINCONFIGUTIL_H

#include <map>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"

// The root's resource-limit lookup: the text of key for node (a null node
// meaning the server's own "ResourceLimits"); false, out empty, when the
// key is not configured.
class IResourceLimitLookup {
public:
    virtual ~IResourceLimitLookup() = default;
    virtual bool getResourceLimit(const ZQConfigNodePtr& node, const char* key, ZQString& out) = 0;
};

// Empties pieces and appends every maximal run of characters other than
// separator; runs of separators give nothing. Returns the number of pieces.
int splitString(std::vector<ZQMBString>& pieces, const ZQMBString& text, char separator);

// Reads the thread, queue and socket-table limits into the caller's preset
// targets (see the .cpp for which keys are read when), then scales negative
// thread counts by the processor count, lowers each minimum to its maximum
// and turns the trimming interval from minutes into milliseconds. A null
// lookup or node reads nothing but still scales and converts. poll may be
// null; processors 0 means the machine's count.
void readIOResourceLimits(IResourceLimitLookup* lookup, const ZQConfigNodePtr& node, int* minIOThreads,
                          int* maxIOThreads, int* crThreads, int* minConnectionThreads, int* maxConnectionThreads,
                          int* connectionQueueSize, int* threadPoolGC, int* socketTableSize, int* overflowBuckets,
                          int* pollThreads, unsigned processors = 0);

// "SocketSndBuf" and "SocketRcvBuf", each stored when above 0.
void readSocketBufferSizes(IResourceLimitLookup* lookup, const ZQConfigNodePtr& node, int* sendBuffer,
                           int* receiveBuffer);

// Appends to out every subdirectory of directory ("." and ".." left out):
// once when markers is null or empty, else once per marker file that exists
// directly in it. False for an empty or unlistable directory or when out
// stays empty.
bool scanDirectories(const std::vector<ZQString>* markers, const ZQString& directory, std::vector<ZQString>& out);
// Subdirectories holding "Adaptor.xml".
bool listAdaptorDirectories(const ZQString& directory, std::vector<ZQString>& out);
// Subdirectories holding "Vhost.xml" or "Vhost.xml.disabled" (twice when
// both).
bool listVHostDirectories(const ZQString& directory, std::vector<ZQString>& out);
// Enters every subdirectory name of directory (trimmed, separators made
// native) with directory as its value; names already present keep theirs.
void collectApplications(const ZQString& directory, std::map<ZQString, ZQString>& applications);
// The applications of a virtual host: those under each ";"-separated entry
// of its Vhost.xml "AppsDir", else those directly under the virtual host.
// False when Vhost.xml is missing or does not parse, or nothing was found.
bool collectVHostApplications(std::map<ZQString, ZQString>& applications, const ZQString& vhostDirectory);
// The configuration of an application: configDirectory (the server
// configuration's folder)/adaptor/vhost's Application.xml, in the "Local"
// proxy mode overlaid with the application's own Application.xml (found
// under the first Vhost.xml "AppsDir" entry holding it, else under the
// virtual host). Null when the virtual host's file is missing, a name would
// leave its folder (absolute or ".."), or a local application's folder does
// not exist. An empty application name gives the virtual host's tree.
ZQConfigNodePtr loadApplicationConfig(const ZQString& configDirectory, const ZQString& adaptor, const ZQString& vhost,
                                      const ZQString& application);

#endif
