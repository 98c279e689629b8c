/*
 * Answers the administration server's own methods by building AMF records and wrapping them in
 * reply commands. The query handlers look up folders and files through WDXAdminAuth and read the
 * users files while answering, so no list is held between calls. They check rights before touching
 * a file: asking about another user, listing administrators and starting the service need server
 * scope, otherwise ZQInvalidAdminPriv is thrown. Service control can block for minutes, so
 * startServer checks the request on the calling thread and leaves the rest to a StartServerWork,
 * which replies later through the session it holds.
 */
#include "control/plqmg_control_http/admin/WDXAdminBuiltins.h"

#include <strings.h>
#include <unistd.h>

#include <string>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQException.h"
#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/WDXAdminAuth.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "platform/zqServiceControl.h"

namespace {

const char16_t kDefaultRoot[] = u"_defaultRoot_";
const char16_t kDefaultVHost[] = u"_defaultVHost_";
const uint32_t kSuccessId = 0x40000474;

// Sorted without regard to case.
const char* const kRtmpMethods[] = {
    "@getClientID",   "changePluginConf",       "getCallDetails", "getKVRStatus",    "getPluginStatus", "kvrCommand",
    "KVRGetOID",      "KVRRevertConfigChanges", "KVRSaveConfig",  "KVRSetOIDAttrib", "KVRSetOIDValue",  "stopKVR",
};

// The client id alphabet: six bits a character.
const char kClientIdTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An argument of another type reads as an empty string, which the callers treat like one left out.
// getAdmins called with the number 5 thus lists the default adaptor instead of failing.
ZQString argText(const ZQCommand& request, int index)
{
    const ZQAmfValue& v = request.getArg(index);
    if (v.getType() == ZQAmfValue::STRING || v.getType() == ZQAmfValue::XML)
        return ZQString(v.getString());
    return ZQString();
}

plq::ZQMessagePtr resultReply(const ZQCommand& request, ZQAmfValue& record)
{
    ZQCommand reply;
    // The client pairs a reply with its call by this id, so it has to be the request's own.
    reply.transactionId() = request.getTransactionId();
    reply.addArg(record);
    return reply.toMessage();
}

ZQString joinPath(const ZQString& folder, const ZQString& name)
{
    return folder + u"/" + name;
}

// The name attributes of the Users of a users file's UserList; false when
// the file reads but has no UserList, or does not read (missing is fine:
// true with nothing).
bool userNames(const ZQString& file, std::vector<ZQString>& names, bool* hasList)
{
    *hasList = false;
    ZQConfigNodePtr tree = ZQConfig::processFile(file);
    if (!tree)
        return false;
    // The two failures stay apart for getAdmins: no tree returns false and the file is skipped,
    // while a tree without a UserList returns true with hasList still false, which is an error for
    // a virtual host.
    ZQConfigNodePtr list = ZQConfigNode::SafeFindNode(tree, ZQString(u"UserList"));
    if (!list)
        return true;
    *hasList = true;
    for (ZQConfigNode* user : list->getNodes(ZQString(u"User")))
        names.push_back(user->getAttribute(ZQString(u"name")));
    return true;
}

void appendNames(ZQDataArray* array, const std::vector<ZQString>& names)
{
    // Names are keyed by position, so {"admin", "ops"} becomes "0": "admin", "1": "ops". Order and
    // duplicates of the users file are kept.
    for (size_t i = 0; i < names.size(); ++i) {
        ZQAmfValue v;
        v.setWideString(names[i]);
        array->append(std::to_string(i).c_str(), v);
    }
}

// The work item of startServer on the single-thread pool.
class StartServerWork : public ZQThreadPoolHandler {
public:
    // Holds the session and the request by smart pointer, because run executes on a pool thread
    // when startServer and its arguments may be gone.
    StartServerWork(const IAdminReplySessionPtr& session, const plq::ZQMessagePtr& request, const ZQString& service,
                    bool restart)
        : m_session(session), m_request(request), m_service(service), m_restart(restart)
    {
    }
    void run() override
    {
        ZQCommand request(*m_request.Ptr());
        plq::ZQMessagePtr reply;
        // Blocks the pool thread until the service settles or the waits run out; the client gets
        // its one reply after that.
        if (WDXAdminBuiltins::controlService(m_service, m_restart)) {
            ZQAmfValue record;
            ZQDataArray* r = createResult(record, true, kSuccessId);
            r->append("data", ZQAmfValue("success"));
            reply = resultReply(request, record);
        } else {
            reply = WDXAdminBuiltins::errorReply(request, 0xC0000421, 0xC0000419, request.getMethodName());
        }
        if (reply)
            m_session->send(reply);
    }

private:
    IAdminReplySessionPtr m_session;
    plq::ZQMessagePtr m_request;
    ZQString m_service;
    bool m_restart;
};

bool waitServiceState(const std::string& unit, bool active, int checks)
{
    for (int i = 0; i < checks; ++i) {
        const int rc = zqServiceCtl({"is-active", "--quiet", unit});
        // Result 0 counts as active, and comparing that with the wanted state serves both
        // directions: a result of 3 ends a wait for the stop, but keeps a wait for the start
        // polling once a second.
        if ((rc == 0) == active)
            return true;
        if (rc < 0)
            return false;
        ::sleep(1);
    }
    return false;
}

}  // namespace

bool WDXAdminBuiltins::isRtmpAdminMethod(const char* name)
{
    if (name == nullptr)
        return false;
    // Binary search over [lo, hi), so a new method must go into the table at its place in
    // strcasecmp order or it may not be found. "STOPKVR" probes entries 6, 9 and 11 and matches
    // the last.
    size_t lo = 0, hi = sizeof kRtmpMethods / sizeof kRtmpMethods[0];
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = strcasecmp(name, kRtmpMethods[mid]);
        if (c == 0)
            return true;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

ZQString WDXAdminBuiltins::makeClientID(int32_t identity)
{
    const uint32_t id = uint32_t(identity);
    const uint8_t bytes[6] = {0x80, 0x80, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
    char text[9];
    for (int group = 0; group < 2; ++group) {
        // Each group packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest
        // first. For identity 1 the first group is 0x808001, giving 32, 8, 0, 1 or "gIAB"; the
        // second is all zero, giving "AAAA", so the id is "gIABAAAA".
        const uint32_t bits = uint32_t(bytes[group * 3]) << 16 | uint32_t(bytes[group * 3 + 1]) << 8 |
                              uint32_t(bytes[group * 3 + 2]);
        for (int i = 0; i < 4; ++i)
            text[group * 4 + i] = kClientIdTable[(bits >> (18 - 6 * i)) & 0x3F];
    }
    text[8] = 0;
    return ZQString(text);
}

ZQAdminInfoPtr WDXAdminBuiltins::findAdmin(const ZQString& confDir, const ZQString& vhost, const ZQString& user,
                                           const ZQString& adaptor)
{
    ZQString file;
    // An empty vhost selects the server's users file. Otherwise each lookup starts in the folder
    // the one before it found, so their order matters and the first miss ends the search.
    if (vhost.isEmpty()) {
        if (!WDXAdminAuth::findEntry(confDir, ZQString(u"http.xml"), false, file))
            return ZQAdminInfoPtr();
    } else {
        ZQString adaptorDir, vhostDir;
        if (!WDXAdminAuth::findEntry(confDir, adaptor, true, adaptorDir) ||
            !WDXAdminAuth::findEntry(adaptorDir, vhost, true, vhostDir) ||
            !WDXAdminAuth::findEntry(vhostDir, ZQString(u"http.xml"), false, file))
            return ZQAdminInfoPtr();
    }
    ZQConfigNodePtr list = ZQConfigNode::SafeFindNode(ZQConfig::processFile(file), ZQString(u"UserList"));
    if (!list)
        return ZQAdminInfoPtr();
    for (ZQConfigNode* entry : list->getNodes(ZQString(u"User"))) {
        // The first entry with the name wins; later duplicates are not looked at.
        if (!entry->getAttribute(ZQString(u"name")).equals(user))
            continue;
        // Describes an account, not a login. A server administrator is given an empty adaptor even
        // if the caller passed one, since adaptor is meaningful here just together with a vhost.
        ZQAdminInfoPtr admin(new ZQAdminInfo(user, ZQString(), confDir, ZQString(),
                                             vhost.isEmpty() ? ZQString() : adaptor, vhost));
        admin->setScope(vhost.c_str());
        return admin;
    }
    return ZQAdminInfoPtr();
}

plq::ZQMessagePtr WDXAdminBuiltins::getAdminContext(const ZQAdminInfoPtr& requester, const ZQCommand& request,
                                                    bool connected)
{
    const ZQString user = argText(request, 0);
    ZQString adaptor = argText(request, 1);
    if (adaptor.isEmpty())
        adaptor = kDefaultRoot;
    ZQString vhost = argText(request, 2);
    // The number of arguments decides which file is searched: ("ops") leaves vhost empty and looks
    // in conf/http.xml, while ("ops", "_defaultRoot_") looks in
    // conf/_defaultRoot_/_defaultVHost_/http.xml.
    if (request.argCount() >= 2 && vhost.isEmpty())
        vhost = kDefaultVHost;
    ZQAdminInfoPtr target = requester;
    // Without a user name the requester is described and needs no special rights. With one, server
    // scope is required even if the name is the requester's own, and the check must precede
    // findAdmin, which uses the requester's folder.
    if (!user.isEmpty()) {
        if (!requester || requester->scope() != ZQAdminInfo::SCOPE_SERVER)
            throw ZQInvalidAdminPriv();
        target = findAdmin(requester->getConfigDir(), vhost, user, adaptor);
    }
    ZQAmfValue record;
    ZQDataArray* data = addDataArray(createResult(record, true, kSuccessId));
    if (target) {
        ZQAmfValue v;
        v.setWideString(target->scopeName());
        data->append("admin_type", v);
        v.setWideString(target->getAdaptor());
        data->append("adaptor", v);
        v.setWideString(target->getVHost());
        data->append("vhost", v);
        data->append("connected", ZQAmfValue(connected ? "true" : "false"));
    } else {
        // A user who was not found is still a successful reply, with "none" as the type and no
        // other fields.
        data->append("admin_type", ZQAmfValue("none"));
    }
    return resultReply(request, record);
}

plq::ZQMessagePtr WDXAdminBuiltins::getAdmins(const ZQAdminInfoPtr& requester, const ZQCommand& request)
{
    if (!requester)
        return plq::ZQMessagePtr();
    if (requester->scope() != ZQAdminInfo::SCOPE_SERVER)
        throw ZQInvalidAdminPriv();
    const ZQString confDir = requester->getConfigDir();
    ZQString adaptor = argText(request, 0);
    if (adaptor.isEmpty())
        adaptor = kDefaultRoot;
    ZQAmfValue record;
    ZQDataArray* data = addDataArray(createResult(record, true, kSuccessId));
    ZQDataArray* server = addArray(data, "server_admins");
    std::vector<ZQString> names;
    bool hasList = false;
    ZQString file;
    // A missing or unreadable server file leaves server_admins empty and the listing goes on.
    if (WDXAdminAuth::findEntry(confDir, ZQString(u"http.xml"), false, file) && userNames(file, names, &hasList))
        appendNames(server, names);
    ZQDataArray* vhosts = addArray(data, "vhost_admins");
    ZQString adaptorDir;
    std::vector<ZQString> hosts;
    if (WDXAdminAuth::findEntry(confDir, adaptor, true, adaptorDir))
        WDXAdminAuth::listFolders(adaptorDir, hosts);
    for (const ZQString& h : hosts) {
        ZQString users;
        std::vector<ZQString> vnames;
        // Virtual hosts without a readable http.xml are left out. The continue also keeps hasList
        // from being tested with the value of an earlier file.
        if (!WDXAdminAuth::findEntry(joinPath(adaptorDir, h), ZQString(u"http.xml"), false, users) ||
            !userNames(users, vnames, &hasList))
            continue;
        // One users file without a UserList replaces the whole reply, including the names
        // collected so far.
        if (!hasList)
            return errorReply(request, 0xC0000424, 0xC0000490, request.getMethodName());
        appendNames(addArray(vhosts, h.toMultiByte().c_str()), vnames);
    }
    return resultReply(request, record);
}

plq::ZQMessagePtr WDXAdminBuiltins::errorReply(const ZQCommand& request, uint32_t codeId, uint32_t descriptionId,
                                               const char* parameter)
{
    ZQAmfValue record;
    ZQDataArray* r = createResult(record, false, codeId);
    setErrorResult(parameter, codeId, descriptionId, r);
    return resultReply(request, record);
}

bool WDXAdminBuiltins::controlService(const ZQString& serviceName, bool restart)
{
    if (serviceName.isEmpty() || !zqServiceManagerRunning())
        return false;
    const std::string unit = std::string(serviceName.toMultiByte().c_str()) + ".service";
    // The unit is accepted when either call returns 0, so one that is not in the unit folder but
    // is known to the service manager can still be started.
    if (zqServiceUnitExists(zqServiceUnitDir(), serviceName.toMultiByte().c_str()) != 0 &&
        zqServiceCtl({"cat", unit}) != 0)
        return false;
    // The stop is skipped for a service that is not running, so restart then works as a plain
    // start. The start must wait for the inactive state, hence up to 130 polls.
    if (restart && zqServiceCtl({"is-active", "--quiet", unit}) == 0) {
        if (zqServiceCtl({"stop", unit}) != 0 || !waitServiceState(unit, false, 130))
            return false;
    }
    // A failed start command still counts as success if the unit is active at that moment, for
    // instance because something else started it.
    if (zqServiceCtl({"start", unit}) != 0)
        return zqServiceCtl({"is-active", "--quiet", unit}) == 0;
    return waitServiceState(unit, true, 30);
}

bool WDXAdminBuiltins::startServer(WDXAdminAdaptor* adaptor, const ZQAdminInfoPtr& requester,
                                   const IAdminReplySessionPtr& session, const ZQCommand& request,
                                   const ZQString& serviceName)
{
    if (!requester || !session)
        return false;
    if (requester->scope() != ZQAdminInfo::SCOPE_SERVER)
        throw ZQInvalidAdminPriv();
    bool restart = false;
    if (request.argCount() > 0) {
        const ZQAmfValue& first = request.getArg(0);
        // The one accepted argument is the string "restart" in any case. Anything else is refused
        // rather than read as a plain start; the type is tested first so that getString is used on
        // a string.
        if (first.getType() != ZQAmfValue::STRING || strcasecmp(first.getString(), "restart") != 0) {
            plq::ZQMessagePtr reply = errorReply(request, 0xC0000478, 0xC0000425, request.getMethodName());
            if (reply)
                session->send(reply);
            return false;
        }
        restart = true;
    }
    ZQCommand copy(request);
    StartServerWork* work = new StartServerWork(session, copy.toMessage(), serviceName, restart);
    // A work item the pool accepted is no longer this function's to delete; a refused one, or one
    // without an adaptor, still is. True means queued, not that the service runs.
    if (adaptor == nullptr || !adaptor->addSingleWork(work)) {
        delete work;
        plq::ZQMessagePtr reply = errorReply(request, 0xC0000421, 0xC0000419, request.getMethodName());
        if (reply)
            session->send(reply);
        return false;
    }
    return true;
}

bool WDXAdminBuiltins::getClientID(IAdminReplySession& session, int32_t identity, const ZQCommand& request)
{
    ZQCommand reply;
    reply.transactionId() = request.getTransactionId();
    ZQAmfValue id;
    id.setWideString(makeClientID(identity));
    reply.addArg(id);
    plq::ZQMessagePtr message = reply.toMessage();
    if (message)
        session.send(message);
    return true;
}

bool WDXAdminBuiltins::sendAdminContext(IAdminReplySession& session, const ZQAdminInfoPtr& admin,
                                        const ZQCommand& request)
{
    // ZQInvalidAdminPriv is not caught here, so the caller has to turn it into an answer.
    plq::ZQMessagePtr reply = getAdminContext(admin, request, false);
    return reply && session.send(reply);
}

bool WDXAdminBuiltins::sendAdmins(IAdminReplySession& session, const ZQAdminInfoPtr& admin, const ZQCommand& request)
{
    plq::ZQMessagePtr reply = getAdmins(admin, request);
    return reply && session.send(reply);
}
