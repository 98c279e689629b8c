#include "control/plqmg_control_http/admin/session/IWDXAdminSession.h"

#include "PLQMGUtils/ZQMessageCatalogue.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"

IWDXAdminSession::IWDXAdminSession(IWDXAdminServices* owner)
    : IClientSession(owner != nullptr ? owner->getCommandAdaptor() : nullptr), m_owner(owner), m_fieldLock(false), m_id(nextAdminHashCode())
{
}

IWDXAdminSession::IWDXAdminSession(IAdminCommandAdaptor* adaptor)
    : IClientSession(adaptor), m_owner(nullptr), m_fieldLock(false), m_id(nextAdminHashCode())
{
}

IWDXAdminSession::~IWDXAdminSession() = default;

ZQAdminInfoPtr IWDXAdminSession::getAdminInfo() const
{
    IWDXAdminIdentityPtr admin = getAdmin();
    return admin ? admin->getAdminRecord() : ZQAdminInfoPtr();
}

IWDXAdminIdentityPtr IWDXAdminSession::getAdmin() const
{
    ZQMutexLock guard(m_fieldLock);
    return m_admin;
}

IWDXAdminVHostPtr IWDXAdminSession::getVHost() const
{
    ZQMutexLock guard(m_fieldLock);
    return m_vhost;
}

void IWDXAdminSession::setAdmin(const IWDXAdminIdentityPtr& admin)
{
    ZQMutexLock guard(m_fieldLock);
    m_admin = admin;
}

void IWDXAdminSession::setVHost(const IWDXAdminVHostPtr& vhost)
{
    ZQMutexLock guard(m_fieldLock);
    m_vhost = vhost;
}

ZQMBString wdxCatalogueText(uint32_t id, const ZQString& parameter)
{
    const ZQString* text = ZQMessageCatalogue::lookup(static_cast<int>(id));
    if (text == nullptr)
        return ZQMBString("");
    const char16_t* args[1] = {parameter.c_str()};
    return ZQMessageCatalogue::format(text->c_str(), args, 1).toMultiByte();
}

bool wdxSendErrorResult(IWDXAdminSession& session, const ZQAmfValue& transactionId, uint32_t codeId,
                        uint32_t descriptionId, const ZQString& parameter)
{
    ZQCommand reply;
    reply.transactionId() = transactionId;
    ZQDataArrayPtr record(new ZQDataArray());
    record->append("level", ZQAmfValue("error"));
    ZQAmfValue code;
    code.setString(wdxCatalogueText(codeId));
    record->append("code", code);
    ZQAmfValue stamp;
    stamp.setDate(ZQTime::getCurrentTime() * 1000.0, 0);
    record->append("timestamp", stamp);
    ZQAmfValue description;
    description.setString(wdxCatalogueText(descriptionId, parameter));
    record->append("description", description);
    ZQAmfValue argument;
    argument.setEcmaArray(record.Ptr());
    reply.addArg(argument);
    plq::ZQMessagePtr message = reply.toMessage();
    return message.Ptr() != nullptr && session.sendMessage(message);
}
