// Rule texts of the address and method rules: a comma list of names ("Allow",
// "Deny") and an order ("Deny,Allow" or "Allow,Deny"). The listening adaptor
// and the permission set read their settings through these two functions.
//
// Threads: no state of their own.
#ifndef KVR_CONTROL_UTIL_ZQRULETEXT_H
#define KVR_CONTROL_UTIL_ZQRULETEXT_H

#include "PLQMGUtils/ZQCommBridge.h"
#include "PLQMGUtils/ZQString.h"

// Splits text at ',', trims and lower-cases each token and skips empty ones;
// appends the tokens to list. The token "all" (any case) replaces the whole
// list with the single entry "all" and ends the parsing.
void zqAddRuleList(const ZQString& text, ZQFilterList& list);

// "Deny,Allow" (parts trimmed, any case) sets order to "DA", "Allow,Deny" to
// "AD"; a text without ',' or with other parts leaves order unchanged.
void zqSetRuleOrder(const ZQString& text, ZQString& order);

#endif
