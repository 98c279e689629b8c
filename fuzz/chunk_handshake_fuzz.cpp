// libFuzzer target: peer bytes through the accepting side of a connection,
// the input stream and the writer together, as an administration session
// runs them. The first byte picks the writer's mode bits and whether the
// session is encrypted; the second seeds the sizes of the buffers the rest
// arrives in. For an encrypted session the harness plays a valid
// connecting side (version 6, a signed first block with its public key, a
// signed second block) and the fuzz bytes follow encrypted with its key,
// so the decrypting input path sees them; otherwise the bytes themselves
// are the version byte, the handshake blocks and the chunks. After each
// buffer the writer's output is pumped, as the session's pump does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/control/plqmg_control_http/util/chunk_test_client.h"
#include "tests/control/plqmg_control_http/util/chunk_test_session.h"

using namespace chunkout;

namespace {

void feed(TestSession& session, const uint8_t* data, size_t size, uint8_t seed)
{
    size_t at = 0;
    uint32_t state = seed * 2654435761u + 1;
    while (at < size && !session.mustClose) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 16) % 2048;
        if (n > size - at)
            n = size - at;
        if (!session.onData(data + at, n))
            break;
        session.takeOutput();
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t mode = data[0] & 0x07;
    bool encrypted = (data[0] & 0x80) != 0 && (mode & 0x06) != 0;
    uint8_t seed = data[1];
    data += 2;
    size -= 2;
    TestSession session(mode);
    session.onMessage = [](TestSession& s, ZQMessage& m) {
        // Answer each message with a copy, so the writer cuts peer-sized
        // payloads too.
        plq::ZQMessagePtr reply = plq::newZQMessage();
        if (reply->append(m.getData(), m.getLength() < 70000 ? m.getLength() : 70000)) {
            reply->setType(m.getType());
            reply->setTimestamp(m.getTimestamp());
            s.reply(reply);
        }
    };
    if (!encrypted) {
        feed(session, data, size, seed);
        return 0;
    }
    EncryptedClient client;
    std::vector<uint8_t> hello = {6};
    hello.insert(hello.end(), client.first.begin(), client.first.end());
    session.onData(hello.data(), hello.size());
    std::vector<uint8_t> out = session.takeOutput();
    if (out.size() < 1 + 2 * BLOCK)
        return 0;
    std::vector<uint8_t> serverFirst(out.begin() + 1, out.begin() + 1 + BLOCK);
    if (!client.keysFrom(serverFirst))
        return 0;
    std::vector<uint8_t> rest = clientReply(serverFirst, 1);
    std::vector<uint8_t> secret(data, data + size);
    int n = static_cast<int>(secret.size());
    if (n > 0 && !client.out->encrypt(secret.data(), n, secret.data(), &n))
        return 0;
    rest.insert(rest.end(), secret.begin(), secret.end());
    feed(session, rest.data(), rest.size(), seed);
    return 0;
}
