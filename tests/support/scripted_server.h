// A tiny TCP server on 127.0.0.1 for tests: every connection it accepts
// gets `answer` written (after reading what the client sent at once, up to
// 64 KiB) and is closed. Listens until destroyed.
//
//   brimvale::testing::ScriptedServer server(47821, "HTTP/1.1 200 OK\r\n\r\nhi");
//   ASSERT_TRUE(server.listening());
//   server.port();          // the port (useful with port 0)
//   server.connections();   // how many it has served
//   auto other = scripted_server_of(65534, 47821, answer);  // another account's (root only)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace brimvale::testing {

class ScriptedServer {
 public:
  ScriptedServer(unsigned short port, std::string answer);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool listening() const noexcept { return fd_ >= 0; }
  unsigned short port() const noexcept { return port_; }
  int connections() const noexcept { return connections_.load(); }

 private:
  void run();

  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::string answer_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A server whose listening socket belongs to the account `account`: the
// kernel takes a socket's owner from the file-system uid of the thread that
// creates it, which only root may change (the server is then still this
// process's, and ends with the test).
std::unique_ptr<ScriptedServer> scripted_server_of(uid_t account, unsigned short port, std::string answer);

}  // namespace brimvale::testing
