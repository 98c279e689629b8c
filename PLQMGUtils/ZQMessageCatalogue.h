// ZQMessageCatalogue: the texts of the system's diagnostic message ids and of
// its facility numbers (the event categories), compiled into KVRCore, and the
// formatter of the catalogue's insert grammar.
//
// Insert grammar, applied when a text is formatted with parameters:
//   %1 .. %99   the parameter of that number (one or two digits are read, so
//               %10 is the tenth); a parameter that was not given inserts
//               nothing
//   %N!fmt!     the same through a printf string conversion: flags '-',
//               width and precision with s, S, hs, ls or ws (for example
//               %1!-10s!); any other conversion inserts the parameter as is
//   %n %r %t    line feed, carriage return, tab
//   %% %. %!    a percent sign, a period, an exclamation mark
//   "% "        a blank
//   %0          ends the text
// Any other '%' sequence stays as written. Formatted without parameters, a
// text comes out exactly as written, inserts and escapes included.
//
// Threads: everything here is stateless and may be called from any thread.
#ifndef KVR_PLQMGUTILS_ZQMESSAGECATALOGUE_H
#define KVR_PLQMGUTILS_ZQMESSAGECATALOGUE_H

#include "PLQMGUtils/ZQString.h"

class ZQMessageCatalogue {
public:
    // The text of a message id or facility number, inserts untouched; null
    // when the catalogue has no text for it. The texts are built once and
    // live as long as the process, so their blocks are always held.
    static const ZQString* lookup(int id);

    // The template with the count parameters filled in; args null (or count
    // 0 with args null) leaves the text as written. Parameters are used as
    // given: cutting them is the caller's business.
    static ZQString format(const char16_t* templ, const char16_t* const* args, int count);

    // Longest parameter text that is inserted whole; longer ones are cut to
    // this many units by the message classes.
    static const int MAX_INSERT_LENGTH = 1023;
};

#endif
