// The registration thread: announces the gateway to the remote HTTP server
// named by RemoteHTTPHost with the password RemoteHTTPPass, at once, again
// after 60 s when the server refused or failed and after 600 s when it
// answered "ok", until stopped.
//
// A host without a scheme is reached over plain HTTP (one WARNING at start
// says that the password then travels unencrypted); "https://" uses TLS
// with verification. The host name and password are percent-encoded; the
// password never appears in a log line. stop() wakes the thread at once
// through its stop condition and joins it.
#ifndef KVR_CONTROL_HTTP_COMMON_HTTP_KVRHTTPREGISTRATION_H
#define KVR_CONTROL_HTTP_COMMON_HTTP_KVRHTTPREGISTRATION_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "PLQMGUtils/ZQConfigNode.h"

struct KVRHttpRegistrationSettings {
    std::string remoteHost;      // RemoteHTTPHost
    std::string remotePassword;  // RemoteHTTPPass
    // The folder the cookie file "tmp/http/abcd/cookies.txt" goes under.
    std::string programDir;
    // The http.xml root (Server/ResourceLimits/Connector/HTTP); may be null.
    ZQConfigNodePtr serverRoot;
    // The local name sent as kvr-host-name; empty: the computer's name.
    std::string localHostName;
    long retryMilliseconds = 60000;
    long renewMilliseconds = 600000;
    long replyWaitMilliseconds = 60000;
};

class KVRHttpRegistration {
public:
    KVRHttpRegistration() = default;
    ~KVRHttpRegistration();
    KVRHttpRegistration(const KVRHttpRegistration&) = delete;
    KVRHttpRegistration& operator=(const KVRHttpRegistration&) = delete;

    // Starts the thread; false when it cannot be created or already runs.
    bool start(const KVRHttpRegistrationSettings& settings);
    // Raises the stop condition and waits for the thread; safe to repeat.
    void stop();
    bool running() const { return m_thread.joinable(); }
    // The length of the pause the thread is in (milliseconds), -1 when it
    // is not pausing: lets tests see the renewal wait begin.
    long currentPauseForTest();

    // The request URL of the settings (exposed for tests); empty when the
    // host or the password is empty.
    static std::string buildUrl(const std::string& remoteHost, const std::string& localHostName,
                                const std::string& password);
    // The thread body on the caller's thread: every pause goes through
    // `pause` (milliseconds -> true when the thread must end), so a caller
    // with its own stop signal can run the registration on its own thread.
    static void discover(const KVRHttpRegistrationSettings& settings, const std::function<bool(long)>& pause);

    // The URL with the password replaced by "****".
    static std::string maskedUrl(const std::string& url);

private:
    void run(KVRHttpRegistrationSettings settings);
    // Waits up to `milliseconds`; true when stop was asked.
    bool pause(long milliseconds);

    std::mutex m_mutex;
    std::condition_variable m_stopCondition;
    bool m_stop = false;
    long m_pausing = -1;
    std::thread m_thread;
};

#endif
