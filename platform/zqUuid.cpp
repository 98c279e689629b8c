/*
 * Has libuuid generate an identifier and format it in lower case.
 */
#include "platform/zqUuid.h"

#include <uuid/uuid.h>

void zqCreateUuidText(char* out)
{
    uuid_t id;
    uuid_generate(id);
    uuid_unparse_lower(id, out);
}
