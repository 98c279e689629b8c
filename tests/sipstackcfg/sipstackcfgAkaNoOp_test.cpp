// Without SIPSTACKCFG_AKA_OP and before AkaUseConfiguredOP the AKA
// functions say once that no OP is configured and clear their outputs.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

TEST(SipstackcfgAkaNoOpTest, NothingIsComputedWithoutAnOp)
{
    ASSERT_EQ(std::getenv("SIPSTACKCFG_AKA_OP"), nullptr);
    const uint8_t k[16] = {1, 2, 3}, sqn[6] = {0, 0, 0, 0, 0, 9}, amf[2] = {0x80, 0}, rand[16] = {7};
    uint8_t av[80];
    std::memset(av, 0xee, sizeof av);
    std::memcpy(av + 48, rand, 16);
    testing::internal::CaptureStdout();
    AkaCreateAV(k, sqn, amf, av);
    uint8_t fresh[80];
    std::memset(fresh, 0xee, sizeof fresh);
    AkaCreateAVAndRand(k, sqn, amf, fresh);
    uint8_t client[80];
    std::memset(client, 0xee, sizeof client);
    int matches = 5;
    int result = AkaCreateClientRES(rand, k, av + 32, client, &matches);
    uint8_t auts[14];
    std::memset(auts, 0xee, sizeof auts);
    AkaCreateAutsParameter(rand, k, av + 32, sqn, auts);
    uint8_t newSqn[6];
    std::memset(newSqn, 0xee, sizeof newSqn);
    int resync = AkaGetNewSqnFromAutsParameter(rand, k, auts, newSqn);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AKA OP is not configured\n");

    uint8_t zero[80] = {0};
    EXPECT_EQ(std::memcmp(av, zero, 48), 0);
    EXPECT_EQ(av[48], 7);
    EXPECT_EQ(std::memcmp(av + 64, zero, 8), 0);
    EXPECT_EQ(std::memcmp(fresh, zero, 80), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(matches, 0);
    EXPECT_EQ(std::memcmp(client, zero, 80), 0);
    EXPECT_EQ(std::memcmp(auts, zero, 14), 0);
    EXPECT_EQ(resync, 0);
    EXPECT_EQ(std::memcmp(newSqn, zero, 6), 0);

    // Once configured, the functions work.
    const uint8_t op[16] = {9, 9, 9};
    AkaUseConfiguredOP(op);
    AkaCreateAV(k, sqn, amf, av);
    EXPECT_EQ(AkaCreateClientRES(rand, k, av + 32, client, &matches), 1);
    EXPECT_EQ(std::memcmp(client + 64, av + 64, 8), 0);
}
