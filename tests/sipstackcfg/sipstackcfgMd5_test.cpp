// MD5 against the RFC 1321 suite and, on random inputs added in random
// pieces, against md5sum and openssl dgst -md5.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds the data in pieces of 0 to 150 bytes, so that empty pieces, pieces within a 64-byte block
// and pieces across several blocks are tried. Empty data goes from Init to Final with no Update.
std::string digestInPieces(const std::vector<uint8_t>& data, std::mt19937& rng)
{
    SipstackcfgMD5Ctx ctx;
    SipstackcfgMD5Init(&ctx);
    size_t at = 0;
    while (at < data.size()) {
        size_t piece = std::uniform_int_distribution<size_t>(0, 150)(rng);
        // Cuts the last piece to what is left. A piece of 0 makes no progress, and the loop simply
        // draws again.
        piece = std::min(piece, data.size() - at);
        SipstackcfgMD5Update(&ctx, data.data() + at, uint32_t(piece));
        at += piece;
    }
    uint8_t digest[16];
    SipstackcfgMD5Final(digest, &ctx);
    // 32 hex digits and the terminator.
    char text[33];
    SipstackcfgMD5toString(digest, text);
    return text;
}

// Takes the digest out of the first output line of either tool. A command that prints nothing
// gives an empty text, which matches no digest.
std::string firstWordOf(const std::string& command)
{
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    char line[256] = {0};
    if (std::fgets(line, sizeof line, pipe) == nullptr)
        line[0] = '\0';
    pclose(pipe);
    std::string out(line);
    // md5sum: "<hex>  <file>"; openssl: "MD5(<file>)= <hex>".
    size_t equals = out.find("= ");
    if (equals != std::string::npos)
        out = out.substr(equals + 2);
    // Without a blank or line feed the whole rest is taken, as find_first_of then returns npos.
    return out.substr(0, out.find_first_of(" \n"));
}

} // namespace

TEST(SipstackcfgMd5Test, Rfc1321SuiteAtOnceAndInPieces)
{
    const struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    std::mt19937 rng(1321);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        SipstackcfgMD5Ctx ctx;
        SipstackcfgMD5Init(&ctx);
        SipstackcfgMD5Update(&ctx, reinterpret_cast<const uint8_t*>(c.input), uint32_t(std::strlen(c.input)));
        uint8_t digest[16];
        SipstackcfgMD5Final(digest, &ctx);
        char text[33];
        SipstackcfgMD5toString(digest, text);
        EXPECT_STREQ(text, c.digest);
        // Final clears the whole context.
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&ctx);
        EXPECT_TRUE(std::all_of(raw, raw + sizeof ctx, [](uint8_t b) { return b == 0; }));
        std::vector<uint8_t> data(c.input, c.input + std::strlen(c.input));
        // The same input in random pieces must give the digest it gave at once.
        EXPECT_EQ(digestInPieces(data, rng), c.digest);
    }
}

TEST(SipstackcfgMd5Test, RandomInputsMatchMd5sumAndOpenssl)
{
    // An array, because mkstemp writes the chosen name over the X characters.
    char path[] = "/tmp/sipstackcfg-md5-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed; the file is written anew for each size.
    close(fd);
    std::mt19937 rng(20261227);
    // The sizes sit around the MD5 padding. A tail of 55 bytes still fits one block with the
    // marker byte and the 8-byte length (55 + 1 + 8 = 64), while 56 needs a second block. 63, 64
    // and 65 straddle the block size.
    for (size_t size : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(1000),
                        size_t(4097), size_t(70000)}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        for (uint8_t& b : data)
            b = uint8_t(rng());
        std::FILE* file = std::fopen(path, "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(data.data(), 1, data.size(), file);
        // Closing writes out the buffered bytes before the two tools open the file.
        std::fclose(file);
        std::string ours = digestInPieces(data, rng);
        EXPECT_EQ(ours, firstWordOf(std::string("md5sum ") + path));
        EXPECT_EQ(ours, firstWordOf(std::string("openssl dgst -md5 ") + path));
    }
    std::remove(path);
}
