// A bare TCP listener on 127.0.0.1 for transport tests: it either accepts
// and never says anything, or reads one request head, keeps it and answers
// with fixed bytes (then closes the connection, or, with keep_open, holds it
// without reading the rest of the request until the listener ends).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hvclienttest {

class RawListener {
public:
    // answer empty: stay silent on every connection.
    explicit RawListener(std::string answer = "", bool keep_open = false)
        : answer_(std::move(answer)), keep_open_(keep_open)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(lfd_, 16);
        socklen_t len = sizeof(a);
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawListener()
    {
        stop_ = true;
        thread_.join();
        for (int fd : held_)
            close(fd);
        close(lfd_);
    }
    int port() const { return port_; }
    std::vector<std::string> heads()
    {
        std::lock_guard lk(mu_);
        return heads_;
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            if (answer_.empty()) {
                held_.push_back(fd);  // silent: keep it open until the end
                continue;
            }
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0)
                    break;
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0)
                    break;
                head.append(buf, (size_t)n);
            }
            {
                std::lock_guard lk(mu_);
                heads_.push_back(head);
            }
            (void)!write(fd, answer_.data(), answer_.size());
            if (keep_open_)
                held_.push_back(fd);
            else
                close(fd);
        }
    }

    std::string answer_;
    bool keep_open_ = false;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> held_;  // used by the listener thread only
    std::mutex mu_;          // guards heads_
    std::vector<std::string> heads_;
};

}  // namespace hvclienttest
