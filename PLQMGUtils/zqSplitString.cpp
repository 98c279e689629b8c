#include "PLQMGUtils/zqSplitString.h"

int zqSplitString(const ZQString& text, std::vector<ZQString>& pieces, char16_t separator, bool keepEmpty)
{
    pieces.clear();
    const char16_t* s = text.c_str();
    int n = text.length();
    int start = 0;
    for (int i = 0; i <= n; ++i) {
        if (i < n && s[i] != separator)
            continue;
        // An empty piece is one only when a separator stands on each side.
        bool betweenSeparators = start > 0 && i < n;
        if (i > start || (keepEmpty && betweenSeparators))
            pieces.push_back(ZQString(s + start, i - start));
        start = i + 1;
    }
    return static_cast<int>(pieces.size());
}
