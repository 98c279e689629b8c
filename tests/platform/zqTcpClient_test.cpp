/*
 * Sends over a local socket pair and checks that a receive without waiting tells an empty
 * connection, waiting data and a closed peer apart.
 */
#include "platform/zqTcpClient.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/zqSocket.h"

TEST(zqTcpClientTest, RecvNoWaitTellsNothingWaitingFromDataAndFromAClosedPeer)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(zqSocketUnixPair(fds), 0);
    char buffer[16] = {};
    EXPECT_EQ(zqTcpRecvNoWait(fds[0], buffer, sizeof buffer), ZQ_TCP_TIMED_OUT) << "nothing sent yet";
    ASSERT_EQ(zqSocketSend(fds[1], "abc", 3), 3);
    ASSERT_EQ(zqTcpRecvNoWait(fds[0], buffer, sizeof buffer), 3);
    EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
    EXPECT_EQ(zqTcpRecvNoWait(fds[0], buffer, sizeof buffer), ZQ_TCP_TIMED_OUT) << "all of it was taken";
    // Closed only after the data is drained, since bytes still queued would be delivered before
    // the end shows.
    zqSocketClose(fds[1]);
    EXPECT_EQ(zqTcpRecvNoWait(fds[0], buffer, sizeof buffer), -1) << "the peer closed";
    zqSocketClose(fds[0]);
}
