#pragma once
// A loopback socket that listens but never accepts: the kernel completes
// the handshake, then nothing ever answers. For the checks that a client
// (the pool, the metrics listener) is bounded by a server that never speaks,
// or that a taken port is reported. Closed when it goes out of scope.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace harness {

class SilentListener {
public:
    explicit SilentListener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // The port it listens on, as text for a Config or an address.
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace harness
