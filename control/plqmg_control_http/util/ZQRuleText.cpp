#include "control/plqmg_control_http/util/ZQRuleText.h"

void zqAddRuleList(const ZQString& text, ZQFilterList& list)
{
    const ZQString all(u"all");
    int start = 0;
    const int length = text.length();
    while (start <= length) {
        int comma = start;
        while (comma < length && text.charAt(comma) != u',')
            ++comma;
        ZQString token = text.substring(start, comma - start);
        token.trim();
        if (!token.isEmpty()) {
            token.toLowerCase();
            if (token.equals(all)) {
                list.clear();
                list.push_back(all);
                return;
            }
            list.push_back(token);
        }
        start = comma + 1;
    }
}

void zqSetRuleOrder(const ZQString& text, ZQString& order)
{
    const int comma = text.indexOf(u',');
    if (comma < 0)
        return;
    ZQString first = text.substring(0, comma);
    ZQString second = text.substring(comma + 1, -1);
    first.trim();
    second.trim();
    if (first.equalsIgnoreCase(ZQString(u"Deny")) && second.equalsIgnoreCase(ZQString(u"Allow")))
        order = u"DA";
    else if (first.equalsIgnoreCase(ZQString(u"Allow")) && second.equalsIgnoreCase(ZQString(u"Deny")))
        order = u"AD";
}
