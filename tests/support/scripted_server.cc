/*
 * Serves one canned answer to each client in turn from a background thread. The constructor binds,
 * listens and reads back the port before it starts run(), so the thread finds its descriptors
 * ready. The destructor writes a byte to stopPipe_, which wakes the poll in run(), and closes the
 * descriptors only after the join.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loopback_address.h"

namespace brimvale::testing {

ScriptedServer::ScriptedServer(unsigned short port, std::string answer) : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(port);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(stopPipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {fd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void ScriptedServer::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that sends nothing is answered after 200 ms. Request bytes are read first because
    // closing a socket with unread data resets the connection, which can cost the client the
    // answer.
    pollfd in{client, POLLIN, 0};
    if (::poll(&in, 1, 200) > 0) {
      char buffer[65536];
      (void)!::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    }
    (void)!::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(client);
    ++connections_;
  }
}

std::unique_ptr<ScriptedServer> scripted_server_of(uid_t account, unsigned short port, std::string answer) {
  // setfsuid returns the previous uid and acts on the calling thread alone, so the constructor
  // must create the socket on this thread before the uid is restored.
  const uid_t before = static_cast<uid_t>(::setfsuid(account));
  auto server = std::make_unique<ScriptedServer>(port, std::move(answer));
  (void)::setfsuid(before);
  return server;
}

}  // namespace brimvale::testing
