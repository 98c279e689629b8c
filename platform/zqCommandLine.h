// Splitting of a Windows command line into argv, by the rules of
// CommandLineToArgvW.
//
// The first word, the program, ends at the next quote when it starts with
// one and at the first space or tab otherwise; it knows no escapes. In the
// words after it: blanks outside quotes separate words; 2n backslashes
// before a quote give n backslashes and the quote opens or closes a quoted
// part; 2n+1 backslashes before a quote give n backslashes and a literal
// quote; backslashes not before a quote are literal; inside a quoted part
// a third consecutive quote is a literal quote. Works on UTF-8 bytes (every
// character that matters is ASCII). Any thread; no state.
#ifndef KVR_PLATFORM_ZQCOMMANDLINE_H
#define KVR_PLATFORM_ZQCOMMANDLINE_H

#include <string>
#include <vector>

// The words of commandLine; empty for an empty or blank line.
std::vector<std::string> zqSplitCommandLine(const std::string& commandLine);

#endif
