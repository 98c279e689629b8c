// The walk over a time-span pattern shared by ZQTimeSpan::format and
// plq::util::format: literal text is copied, "%%" is a percent sign, a
// conversion the caller does not know is dropped, a lone '%' at the end
// ends the text.
#ifndef PLQMGUTILS_ZQTIME_INTERNAL_H
#define PLQMGUTILS_ZQTIME_INTERNAL_H

#include <cstddef>

#include "PLQMGUtils/ZQString.h"

namespace zqtime {

// convert(letter, number, size) prints the value of one conversion into
// number and returns true, or returns false for a letter it does not know.
template <class Convert>
ZQString formatSpanPattern(const char16_t* pattern, Convert convert)
{
    ZQString out;
    char number[32];
    for (const char16_t* p = pattern; *p != 0; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == 0)
            break;
        if (*p == u'%') {
            out += u'%';
            continue;
        }
        if (!convert(*p, number, sizeof number))
            continue;
        out += number;
    }
    return out;
}

} // namespace zqtime

#endif
