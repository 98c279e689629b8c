#include "core/KVRRegex.h"

#include <cstring>

#include "core/KVRLogger.h"
#include "platform/zqRegex.h"

namespace {

// Offsets and count of the calling thread's last match.
thread_local ZQRegexMatch t_lastMatch = { { -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1 }, 0 };

// Group texts are copied through a buffer of this size, as before.
constexpr int kGroupBuffer = 1024;

} // namespace

int regexMatch(const char* subject, const char* pattern)
{
    char errText[256];
    int errOffset = 0;
    if (!zqRegexRun(pattern, subject, &t_lastMatch, errText, sizeof errText, &errOffset)) {
        KVRLogger* logger = KVRLogger::getInstance();
        if (logger->shouldLog(ERROR))
            logger->log(CORE, ERROR, "regex error expression[%s] error[%s] at[%d]\n", pattern != nullptr ? pattern : "", errText, errOffset);
        return 1;
    }
    KVRLogger* logger = KVRLogger::getInstance();
    if (logger->shouldLog(DEBUG))
        logger->log(CORE, DEBUG, "num matches: %d\n", t_lastMatch.count);
    // Any negative count is a failure to match: -1 no match, others are
    // match errors (limits, bad offsets), which must not pass as a match.
    return t_lastMatch.count < 0 ? 1 : 0;
}

void regexSubstitute(const char* tmpl, const char* subject, char* out, int outSize)
{
    if (out == nullptr || outSize < 1)
        return;
    out[0] = '\0';
    if (outSize == 1 || tmpl == nullptr)
        return;
    const int limit = outSize - 1;
    int read = 0;
    int written = 0;
    while (tmpl[read] != '\0' && read < limit && written < limit) {
        char c = tmpl[read++];
        if (c != '$' || tmpl[read] < '0' || tmpl[read] > '9') {
            out[written++] = c;
            continue;
        }
        int group = 0;
        for (int digits = 0; digits < 9 && tmpl[read] >= '0' && tmpl[read] <= '9'; ++digits)
            group = group * 10 + (tmpl[read++] - '0');
        char text[kGroupBuffer];
        int n = zqRegexCopyGroup(subject, t_lastMatch, group, text, sizeof text);
        if (n <= 0)
            continue;
        if (n > limit - written)
            n = limit - written;
        std::memcpy(out + written, text, static_cast<size_t>(n));
        written += n;
    }
    out[written] = '\0';
}
