// libFuzzer target: query text decoding. The input is split at "&" and "="
// as a query is, and every name and value is decoded in place; a decoded
// text never grows, ends at its first zero byte, and decoding a text
// without "%" or "+" leaves it unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/plqmg_control_http/admin/http/WDXHttpAdminConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        char c = text[i];
        if (c != '&' && c != '=' && c != 0)
            continue;
        text[i] = 0;
        char* piece = text.data() + start;
        size_t before = std::strlen(piece);
        bool plain = std::strpbrk(piece, "%+") == nullptr;
        std::vector<char> copy(piece, piece + before + 1);
        char* out = decodeQueryText(piece);
        if (out != nullptr) {
            if (out != piece || std::strlen(out) > before)
                std::abort();
            if (plain && std::strcmp(out, copy.data()) != 0)
                std::abort();
        } else if (before != 0 && std::strchr(copy.data(), '%') == nullptr) {
            std::abort();
        }
        start = i + 1;
    }
    return 0;
}
