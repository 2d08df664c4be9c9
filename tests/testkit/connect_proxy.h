#pragma once
// An http proxy on loopback that opens CONNECT tunnels the way a real one
// does, or the way a hostile one might: it reads the CONNECT head, writes
// its answer followed by whatever bytes the test puts after it, then
// connects to the named 127.0.0.1 port and relays both ways until either
// side closes.
//
// Threads: an accept thread and one thread per tunnel, all its own. Public
// members may be called from any thread. The destructor closes every
// connection and waits for the threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class ConnectProxy {
 public:
  // `afterAnswer` is written right behind "HTTP/1.1 200 Connection
  // established" and its blank line, in the same write, before any byte of
  // the server is relayed.
  explicit ConnectProxy(std::string afterAnswer = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The targets of the CONNECT requests seen so far ("127.0.0.1:8443").
  std::vector<std::string> targets() const;

 private:
  void acceptLoop();
  void tunnel(int client);

  std::string afterAnswer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testkit
