// CommandLineToArgvW's splitting rules.
#include "platform/zqCommandLine.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

std::vector<std::string> zqSplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> words;
    const char* s = commandLine.c_str();
    while (isBlank(*s))
        ++s;
    if (*s == '\0')
        return words;

    std::string word;
    if (*s == '"') {
        ++s;
        while (*s != '\0' && *s != '"')
            word += *s++;
        if (*s == '"')
            ++s;
    } else {
        while (*s != '\0' && !isBlank(*s))
            word += *s++;
    }
    words.push_back(word);
    word.clear();
    while (isBlank(*s))
        ++s;
    if (*s == '\0')
        return words;

    // quotes: 0 outside a quoted part, 1 inside; backslashes: the run just
    // copied, of which half go again when a quote follows.
    int quotes = 0;
    size_t backslashes = 0;
    bool inWord = true;
    while (*s != '\0') {
        if (isBlank(*s) && quotes == 0) {
            words.push_back(word);
            word.clear();
            backslashes = 0;
            while (isBlank(*s))
                ++s;
            inWord = *s != '\0';
            continue;
        }
        if (*s == '\\') {
            word += *s++;
            ++backslashes;
        } else if (*s == '"') {
            if (backslashes % 2 == 0) {
                word.resize(word.size() - backslashes / 2);
                ++quotes;
            } else {
                word.resize(word.size() - backslashes / 2 - 1);
                word += '"';
            }
            ++s;
            backslashes = 0;
            while (*s == '"') {
                if (++quotes == 3) {
                    word += '"';
                    quotes = 0;
                }
                ++s;
            }
            if (quotes == 2)
                quotes = 0;
        } else {
            word += *s++;
            backslashes = 0;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}
