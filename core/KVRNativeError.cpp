#include "core/KVRNativeError.h"

#include <cstdio>

#include "PLQMGUtils/ZQCrashDump.h"
#include "platform/zqErrorText.h"

ZQString getLastNativeErrorText()
{
    int err = zqLastNativeError();
    char text[512];
    char line[600];
    if (zqNativeErrorText(err, text, sizeof text))
        std::snprintf(line, sizeof line, "%s %d", text, err);
    else
        std::snprintf(line, sizeof line, "%d", err);
    // The system text is in the process locale's charset; under a UTF-8 or
    // C locale that is what ZQString reads.
    ZQString result(line);
    if (result.isEmpty() && line[0] != '\0') {
        std::snprintf(line, sizeof line, "%d", err);
        result = line;
    }
    return result;
}

void writeMiniDump()
{
    zqCrashDumpWriteNow();
}
