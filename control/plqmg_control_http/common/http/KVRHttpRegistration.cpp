#include "control/plqmg_control_http/common/http/KVRHttpRegistration.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"
#include "core/KVRLogger.h"
#include "platform/zqResolver.h"

namespace {

std::string escaped(const std::string& text)
{
    char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (e == nullptr)
        return std::string();
    std::string out(e);
    curl_free(e);
    return out;
}

// Creates the cookie file's folders (0700) and the file itself (0600)
// before the first transfer, so the cookies are never readable by others.
std::string prepareCookieFile(const std::string& programDir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::path(programDir.empty() ? "." : programDir);
    for (const char* part : {"tmp", "http", "abcd"}) {
        dir /= part;
        if (!fs::exists(dir, ec)) {
            fs::create_directory(dir, ec);
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
    }
    fs::path file = dir / "cookies.txt";
    if (!fs::exists(file, ec)) {
        std::ofstream(file.string(), std::ios::app).close();
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    return file.string();
}

void logInfo(const char* format, const std::string& a)
{
    ZQString wa(a.c_str());
    KVRLogger::getInstance()->log(CONTROL, INFO, format, wa.c_str());
}

}  // namespace

KVRHttpRegistration::~KVRHttpRegistration()
{
    stop();
}

std::string KVRHttpRegistration::buildUrl(const std::string& remoteHost, const std::string& localHostName,
                                          const std::string& password)
{
    if (remoteHost.empty() || password.empty())
        return std::string();
    std::string base = remoteHost;
    if (strncasecmp(base.c_str(), "http://", 7) != 0 && strncasecmp(base.c_str(), "https://", 8) != 0)
        base = "http://" + base;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/api/xml?action=kvr-register&kvr-host-name=" + escaped(localHostName) +
           "&kvr-password=" + escaped(password);
}

std::string KVRHttpRegistration::maskedUrl(const std::string& url)
{
    return maskSecrets(url);
}

bool KVRHttpRegistration::start(const KVRHttpRegistrationSettings& settings)
{
    if (m_thread.joinable())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
    }
    try {
        m_thread = std::thread(&KVRHttpRegistration::run, this, settings);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void KVRHttpRegistration::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_stopCondition.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool KVRHttpRegistration::pause(long milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pausing = milliseconds;
    const bool stop = m_stopCondition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stop; });
    m_pausing = -1;
    return stop;
}

long KVRHttpRegistration::currentPauseForTest()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pausing;
}

void KVRHttpRegistration::run(KVRHttpRegistrationSettings settings)
{
    discover(settings, [this](long milliseconds) { return pause(milliseconds); });
}

void KVRHttpRegistration::discover(const KVRHttpRegistrationSettings& settings,
                                   const std::function<bool(long)>& pause)
{
    if (settings.remotePassword.empty() || settings.remoteHost.empty()) {
        KVRLogger::getInstance()->log(CONTROL, WARNING,
                                      "No remote HTTP host or pass specified in plqmg.xml, exiting discoverHttp\n");
        return;
    }
    std::string localName = settings.localHostName;
    if (localName.empty()) {
        char buf[257] = {0};
        zqGetHostName(buf, sizeof buf);
        localName = buf;
    }
    const std::string url = buildUrl(settings.remoteHost, localName, settings.remotePassword);
    const std::string shown = maskedUrl(url);
    if (strncasecmp(url.c_str(), "https://", 8) != 0)
        KVRLogger::getInstance()->log(CONTROL, WARNING,
                                      "Gateway registration with %s uses plain HTTP: the password travels "
                                      "unencrypted; use an https:// RemoteHTTPHost",
                                      settings.remoteHost.c_str());

    plq::curl::globalInit();
    auto connector = std::make_unique<ZQHttpCurlConnector>();
    if (!connector->init(settings.serverRoot))
        return;
    ZQHttpCookieCtxPtr cookies = connector->createCookieCtx(prepareCookieFile(settings.programDir));

    long pauseMs = 0;
    while (!pause(pauseMs)) {
        pauseMs = settings.retryMilliseconds;
        XMLRequestPtr request(new XMLRequest(url, ZQObjectPtr(cookies.Ptr())));
        if (!connector->submit(ZQHttpRequestPtr(request.Ptr())))
            continue;
        while (!request->isCompleted()) {
            if (request->waitForCompletion(settings.replyWaitMilliseconds) != 1)
                break;
        }
        int code = request->isCompleted() ? request->statusCode() : -1;
        if (code != 200) {
            ZQString wu(shown.c_str());
            KVRLogger::getInstance()->log(CONTROL, INFO, "Got StatusCode (%d) for HTTP Request(%S)\n", code,
                                          wu.c_str());
            continue;
        }
        ZQConfigNodePtr doc = ZQConfig::processString(ZQString(request->responseBody().c_str()));
        if (!doc) {
            logInfo("Got Invalid Result for HTTP Request(%S)\n", shown);
            continue;
        }
        ZQConfigNodePtr status = ZQConfigNode::SafeFindNode(doc, ZQString(u"status"));
        if (!status) {
            logInfo("Got no status for HTTP Request(%S)\n", shown);
            continue;
        }
        ZQString statusCode = status->getAttribute(ZQString(u"code"));
        if (statusCode == ZQString(u"ok")) {
            logInfo("Got OK for HTTP Request(%S)\n", shown);
            pauseMs = settings.renewMilliseconds;
        } else {
            ZQString wu(shown.c_str());
            KVRLogger::getInstance()->log(CONTROL, INFO, "Got (%S) for HTTP Request(%S)\n", statusCode.c_str(),
                                          wu.c_str());
        }
    }
    // Running transfers finish before the connector goes.
    connector->stop();
}
