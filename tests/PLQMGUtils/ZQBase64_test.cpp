/*
 * Tests the Base64 codec in its three forms: C buffers, ZQMBString values and fixed blocks. Two
 * helpers wrap the buffer calls, check the reported sizes and terminators, and free the results,
 * so the tests can compare plain strings. Encoding is compared with the coreutils tool on random
 * bytes, and a table covers where the decoder stops early and where it refuses the text.
 */
#include "PLQMGUtils/ZQBase64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <unistd.h>

namespace {

// The int passed to encode carries the byte count in and the text length out. The result is a heap
// buffer that the caller releases with free.
std::string encodeWith(const Base64& codec, const std::string& bytes)
{
    int length = static_cast<int>(bytes.size());
    char* text = codec.encode(reinterpret_cast<const unsigned char*>(bytes.data()), &length);
    EXPECT_NE(text, nullptr);
    std::string out(text, static_cast<size_t>(length));
    EXPECT_EQ(std::strlen(text), static_cast<size_t>(length));
    std::free(text);
    return out;
}

// Decoded bytes, or "<null>" for a malformed text (size then checked 0).
std::string decodeWith(const Base64& codec, const char* text, int capacity = 0)
{
    // The same variable is the starting capacity on entry and the decoded size on return.
    int size = capacity;
    unsigned char* bytes = codec.decode(text, &size);
    if (bytes == nullptr) {
        EXPECT_EQ(size, 0);
        return "<null>";
    }
    EXPECT_EQ(bytes[size], 0) << "a zero byte follows the decoded bytes";
    std::string out(reinterpret_cast<char*>(bytes), static_cast<size_t>(size));
    std::free(bytes);
    return out;
}

// What coreutils base64 makes of the bytes (no line wrapping).
std::string coreutilsBase64(const std::string& bytes)
{
    // The bytes go through a temporary file because they may include zeros and quotes, which a
    // shell command line could not carry.
    char path[] = "/tmp/kvr_base64_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "<no temp file>";
    ssize_t written = write(fd, bytes.data(), bytes.size());
    close(fd);
    if (written != static_cast<ssize_t>(bytes.size()))
        return "<short write>";
    // Without -w0 the tool breaks its output into lines of 76 characters and the texts would
    // differ.
    std::string command = std::string("base64 -w0 ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe != nullptr)
        pclose(pipe);
    unlink(path);
    return out;
}

} // namespace

TEST(Base64Test, EncodesLikeCoreutilsAndDecodesBackOnRandomInput)
{
    if (std::system("command -v base64 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "coreutils base64 not found";
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    Base64 codec(true);
    // The lengths cover the three remainders modulo 3, which decide the padding. The longest gives
    // 5468 characters, more than one read of the 4096-byte pipe buffer.
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 100u, 1000u, 4099u}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random() & 0xFF);
        std::string text = encodeWith(codec, bytes);
        EXPECT_EQ(text, coreutilsBase64(bytes));
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(decodeWith(codec, text.c_str()), bytes);
    }
}

TEST(Base64Test, DecoderStopsOrRefusesAtCharactersOutsideTheAlphabet)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YWI", "ab"},           // padding left off
        {"YQ==", "a"},
        {"YQ", "a"},
        {"", ""},
        {"Y", "<null>"},          // a lone character at the end
        {"=WJj", "<null>"},       // first character is the pad
        {"Y=Jj", "<null>"},       // second character is the pad
        {"YWI=YWJj", "ab"},       // groups after a padded group are not read
        {"YWJj\nYWJj", "<null>"}, // a line break that starts a group
        {"YWI\nYWJj", "ab"},      // one inside a group ends the text
        {"YW*j", "a"},            // an invalid third character ends after one byte
        {"YWJ*", "ab"},
    };
    // Two valid characters are the least that yield a byte, so a bad character in the first or
    // second place refuses the whole text, while one in the third or fourth place ends it with the
    // bytes completed so far.
    Base64 codec(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeWith(codec, c.text), c.expected);
    }
    int size = 5;
    EXPECT_EQ(codec.decode(nullptr, &size), nullptr);
    EXPECT_EQ(codec.decode("YWJj", nullptr), nullptr);
    int length = 3;
    // A refused encode leaves the length as the caller set it.
    EXPECT_EQ(codec.encode(nullptr, &length), nullptr);
    EXPECT_EQ(length, 3);
}

TEST(Base64Test, VariantAlphabetWritesDashAndBothDecodersReadBoth)
{
    // FF splits into 111111 and, filled up with zeros, 110000. The first is 63, where the two
    // alphabets differ, and the second is 48, which is w in both.
    const std::string ff("\xFF");
    Base64 standard(true);
    Base64 variant(false);
    EXPECT_EQ(encodeWith(standard, ff), "/w==");
    EXPECT_EQ(encodeWith(variant, ff), "-w==");
    EXPECT_EQ(decodeWith(standard, "-w=="), ff);
    EXPECT_EQ(decodeWith(variant, "/w=="), ff);
}

TEST(Base64Test, DecoderGrowsFromAnyStartingCapacity)
{
    std::string bytes(3000, 'x');
    Base64 codec(true);
    std::string text = encodeWith(codec, bytes);
    // The text decodes to 3000 bytes, so the small capacities force the buffer to grow and 5000
    // starts with more than enough.
    for (int capacity : {0, 1, 3, 4, 255, 5000}) {
        SCOPED_TRACE(capacity);
        EXPECT_EQ(decodeWith(codec, text.c_str(), capacity), bytes);
    }
}

TEST(Base64Test, ByteStringFormsStopAtTheFirstZeroByteOnDecode)
{
    Base64 codec(true);
    // The explicit length keeps the zero byte in the input, and the encoded text covers all three
    // bytes 61 00 62.
    ZQMBString withZero("a\0b", 3);
    ZQMBString text = codec.encode(withZero);
    EXPECT_STREQ(text.c_str(), "YQBi");
    EXPECT_STREQ(codec.decode(text).c_str(), "a");
    // The string form has no null to return, so a malformed text comes back empty.
    EXPECT_TRUE(codec.decode(ZQMBString("=AAA")).isEmpty());
}

TEST(Base64Test, BlockCodecPacksTopBitsIntoTheFirstCharacter)
{
    const unsigned char bytes[6] = {0xC1, 0x82, 0x43, 0x00, 0xFF, 0x3F};
    // Two blocks of four characters plus a zero that ends the text.
    char text[9] = {};
    EXPECT_TRUE(Base64::encodeBlocks(bytes, text, 2));
    // Top bits 11 10 01 -> 0b111001 = 57 '5'; low bits 1, 2, 3 -> B C D.
    EXPECT_EQ(std::string(text, 4), "5BCD");
    // The second block is checked only by the round trip; its top bits 00 11 00 give 12 and its
    // low bits 0, 63 and 63.
    unsigned char back[6] = {};
    EXPECT_TRUE(Base64::decodeBlocks(text, back, 2));
    EXPECT_EQ(std::memcmp(back, bytes, 6), 0);
}
