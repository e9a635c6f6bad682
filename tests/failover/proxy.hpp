#pragma once
// A loopback TCP relay in front of the test cluster that can play a lost
// database server: it cuts every relayed connection and, while down,
// accepts new ones only to close them at once (as a balancer with no
// healthy backend does), counting those attempts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace failover {

class Relay {
public:
    explicit Relay(int upstreamPort) : upstream_(upstreamPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("relay: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Relay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        cutAll();
        std::lock_guard lk(mu_);
        for (Pair& p : pairs_) {
            p.pump.join();
            ::close(p.client);
            ::close(p.server);
        }
        ::close(listener_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }

    // Cuts every relayed connection and turns away new ones until up().
    void down() {
        down_ = true;
        cutAll();
    }
    void up() { down_ = false; }
    // Connections turned away since the relay was made.
    int turnedAway() const { return turnedAway_.load(); }

private:
    struct Pair {
        int client, server;
        std::thread pump;
    };

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }

    void cutAll() {
        std::lock_guard lk(mu_);
        for (Pair& p : pairs_) {
            ::shutdown(p.client, SHUT_RDWR);
            ::shutdown(p.server, SHUT_RDWR);
        }
    }

    void acceptLoop() {
        while (!stopping_) {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            if (down_) {
                ++turnedAway_;
                ::close(c);
                continue;
            }
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to = loopback(upstream_);
            if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                if (s >= 0) ::close(s);
                ::close(c);
                continue;
            }
            std::lock_guard lk(mu_);
            Pair& p = pairs_.emplace_back(Pair{c, s, {}});
            p.pump = std::thread([c, s] { pump(c, s); });
        }
    }

    // Copies both ways until either side ends; then closes both.
    static void pump(int a, int b) {
        char buf[16384];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) break;
            bool over = false;
            for (int i = 0; i < 2 && !over; ++i) {
                if (!fds[i].revents) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    over = true;
                    break;
                }
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(fds[1 - i].fd, buf + done, static_cast<size_t>(n - done));
                    if (w <= 0) {
                        over = true;
                        break;
                    }
                    done += w;
                }
            }
            if (over) break;
        }
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
        // Closed by the relay's end; until then the numbers stay taken, so
        // a cut never shuts a descriptor of a later connection.
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false}, down_{false};
    std::atomic<int> turnedAway_{0};
    std::mutex mu_;
    std::list<Pair> pairs_;
};

}  // namespace failover
