// The platform's receives on a real UDP socket, in the test's private network
// namespace: they take what is queued and never wait. A worker waits for its
// socket and its wake-up together, then receives; a receive that waited for a
// datagram that a readable wait announced but that the system then dropped
// (a bad checksum, found only as it is read) would hold the worker where no
// stop reaches it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "platform/platform.h"

namespace kalmo::platform {
namespace {

using namespace std::chrono_literals;

class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* netns = std::getenv("KALMO_NETNS");
        ASSERT_TRUE(netns != nullptr && std::string(netns) == "1")
            << "sockets only inside a private network namespace (scripts/netns-run)";
        ASSERT_TRUE(UdpSocket::Open(socket));
        // Bound by hand, so that the test knows where to send.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = static_cast<int>(socket.NativeHandle());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        socklen_t size = sizeof local;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
        port = ntohs(local.sin_port);
        ASSERT_TRUE(UdpSocket::Open(sender));
    }

    void Send(size_t length) {
        const std::string bytes(length, '\x01');
        ASSERT_EQ(sender.SendTo(bytes.data(), bytes.size(), htonl(INADDR_LOOPBACK), port),
                  static_cast<int>(length));
    }

    // Runs receive on a thread of its own and gives its result, failing when
    // it does not return at once; a datagram then releases a receive that waits.
    int ReturnsAtOnce(const std::function<int()>& receive, const char* what) {
        auto result = std::async(std::launch::async, receive);
        if (result.wait_for(2s) == std::future_status::ready) return result.get();
        ADD_FAILURE() << what << " waits for a datagram when none is queued";
        Send(1);
        return result.get();
    }

    UdpSocket socket;
    UdpSocket sender;
    uint16_t port = 0;
};

TEST_F(ReceiveTest, ReceivesTakeWhatIsQueuedAndNeverWait) {
    char buffer[640];
    UdpSocket::Slot slots[4];
    for (auto& slot : slots) slot = {buffer, sizeof buffer, 0};
    const auto single = [&] { return socket.Receive(buffer, sizeof buffer); };
    const auto batch = [&] { return socket.ReceiveBatch(slots, 4); };

    EXPECT_EQ(ReturnsAtOnce(single, "Receive"), -1);
    EXPECT_EQ(ReturnsAtOnce(batch, "ReceiveBatch"), -1);

    // Queued datagrams come as before, then nothing again, at once.
    Send(30);
    Send(66);
    ASSERT_TRUE(socket.WaitReadable(2000));
    EXPECT_EQ(ReturnsAtOnce(single, "Receive"), 30);
    ASSERT_TRUE(socket.WaitReadable(2000));
    char batchBuffers[3][640];
    for (int i = 0; i < 3; ++i) slots[i] = {batchBuffers[i], sizeof batchBuffers[i], 0};
    EXPECT_EQ(ReturnsAtOnce(batch, "ReceiveBatch"), 1);
    EXPECT_EQ(slots[0].length, 66);
    EXPECT_EQ(ReturnsAtOnce(batch, "ReceiveBatch"), -1);
    EXPECT_EQ(ReturnsAtOnce(single, "Receive"), -1);
}

}  // namespace
}  // namespace kalmo::platform
