#include "control/plqmg_control_http/common/KVRAudioDumpFilterHandler.h"

#include <string>

#include "core/PLQMGPlugins.h"

KVRAudioDumpFilterHandler::KVRAudioDumpFilterHandler(const plq::ZQMessagePtr& request,
                                                     const IAdminReplySessionPtr& session, IkvrPluginManager* manager)
    : KVRGatewayHandler(request, session),
      m_manager(manager != nullptr ? manager : KVRPluginManager::getInstance())
{
}

bool KVRAudioDumpFilterHandler::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    ZQCommand command(*request.Ptr());
    ZQString method;
    if (command.getMethod().getType() == ZQAmfValue::STRING)
        method = ZQString(command.getMethodName());
    ZQDataArrayPtr data(new ZQDataArray());
    bool outcome = true;
    auto flag = [&data](const char* name, bool value) {
        ZQAmfValue v;
        v.setBoolean(value);
        data->append(name, v);
    };
    if (method.equalsIgnoreCase(ZQString(u"addAudioDumpFilter"))) {
        ZQString account;
        ZQString sco;
        if (command.argCount() == 2) {
            account = argText(command, 0);
            sco = argText(command, 1);
        } else if (command.argCount() == 1) {
            account = argText(command, 0);
        }
        // A filter already in the list is not added: a success record
        // whose boolean says false.
        flag("Added", m_manager->AddAudioDumpConfig(account, sco));
    } else if (method.equalsIgnoreCase(ZQString(u"getAudioDumpFilters"))) {
        std::vector<ZQString> filters = m_manager->getFilterUrls();
        ZQAmfValue count;
        count.setNumber(static_cast<double>(filters.size()));
        data->append("Count", count);
        for (size_t i = 0; i < filters.size(); ++i) {
            ZQAmfValue text;
            text.setWideString(filters[i]);
            data->append(ZQMBString(std::to_string(i + 1).c_str()), text);
        }
    } else if (method.equalsIgnoreCase(ZQString(u"saveAudioDumpFilters"))) {
        outcome = m_manager->saveFilterUrls();
        flag("Saved", outcome);
    } else if (method.equalsIgnoreCase(ZQString(u"clearAudioDumpFilters"))) {
        outcome = m_manager->clearFilterUrls();
        flag("Cleared", outcome);
    } else {
        ZQAmfValue name;
        name.setWideString(method);
        data->append("NoCallByName", name);
    }
    ZQAmfValue record;
    ZQDataArray* result = buildResult(record, outcome, outcome ? SUCCESS_ID : REQUEST_FAILED_ID);
    addData(data.Ptr(), result);
    sendResult(record);
    return true;
}
