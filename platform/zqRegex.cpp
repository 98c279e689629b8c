#include "platform/zqRegex.h"

#include <cstdio>
#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

void clearMatch(ZQRegexMatch* match)
{
    for (int& o : match->offsets)
        o = -1;
    match->count = 0;
}

} // namespace

bool zqRegexRun(const char* pattern, const char* subject, ZQRegexMatch* match, char* errText, size_t errSize, int* errOffset)
{
    clearMatch(match);
    if (errSize > 0)
        errText[0] = '\0';
    *errOffset = 0;
    if (pattern == nullptr) {
        if (errSize > 0)
            std::snprintf(errText, errSize, "%s", "no pattern");
        return false;
    }
    int err = 0;
    PCRE2_SIZE errAt = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &errAt, nullptr);
    if (code == nullptr) {
        if (errSize > 0) {
            PCRE2_UCHAR text[256];
            if (pcre2_get_error_message(err, text, sizeof text) < 0)
                std::snprintf(reinterpret_cast<char*>(text), sizeof text, "error %d", err);
            std::snprintf(errText, errSize, "%s", reinterpret_cast<const char*>(text));
        }
        *errOffset = static_cast<int>(errAt);
        return false;
    }
    pcre2_match_data* data = pcre2_match_data_create(ZQ_REGEX_PAIRS, nullptr);
    if (data == nullptr) {
        pcre2_code_free(code);
        match->count = PCRE2_ERROR_NOMEMORY;
        return true;
    }
    const char* s = subject != nullptr ? subject : "";
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s), std::strlen(s), 0, 0, data, nullptr);
    match->count = rc;
    if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        uint32_t pairs = pcre2_get_ovector_count(data);
        for (uint32_t i = 0; i < pairs && i < ZQ_REGEX_PAIRS; ++i) {
            if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] == PCRE2_UNSET)
                continue;
            match->offsets[2 * i] = static_cast<int>(ov[2 * i]);
            match->offsets[2 * i + 1] = static_cast<int>(ov[2 * i + 1]);
        }
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    return true;
}

int zqRegexCopyGroup(const char* subject, const ZQRegexMatch& match, int n, char* buf, int size)
{
    if (size <= 0)
        return -1;
    buf[0] = '\0';
    if (subject == nullptr || match.count < 0 || n < 0 || n >= ZQ_REGEX_PAIRS)
        return -1;
    if (match.count > 0 && n >= match.count)
        return -1;
    int start = match.offsets[2 * n];
    int end = match.offsets[2 * n + 1];
    if (start < 0 || end < start)
        return -1;
    size_t len = std::strlen(subject);
    if (static_cast<size_t>(end) > len)
        return -1;
    int count = end - start;
    if (count > size - 1)
        count = size - 1;
    std::memcpy(buf, subject + start, static_cast<size_t>(count));
    buf[count] = '\0';
    return count;
}
