// The listener's state, shared by the listener (listener.cpp) and the loop
// that serves it (loop.cpp). Private to the server.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "httpserver/net.h"
#include "httpserver/server.h"

namespace httpserver {

struct Listener::Impl {
  detail::asio::io_context io;
  detail::tcp::acceptor acceptor{io};
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;
  bool acceptorOpen = false;
  // While Serve runs: asks its loop to stop (from any thread).
  std::function<void()> stop;
};

}  // namespace httpserver
