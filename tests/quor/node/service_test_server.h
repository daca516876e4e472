#pragma once
// A server of any service for tests, built on the middleware's own
// endpoints: it subscribes the request topic of a service ("|svc"), records
// every request and answers on the response topic ("|srv") with what its
// script returns for that request, raw bytes after the caller-id block.
//
// Needs a started DDS node (quor::init) in the process.
//
// ServerProcess runs a server body in a process of its own, forked from the
// calling process while that one is still single-threaded (before its own
// quor::init): forking while other threads run can leave the new process
// with a lock held by a thread it does not have.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quor/msgs/msg.h"
#include "quor/node/publisher.h"
#include "quor/node/subscriber.h"
#include "quor/process/init.h"
#include "quor/runtime/time.h"

namespace svctest {

using Bytes = std::vector<uint8_t>;

// The wire form of a message.
inline Bytes wireOf(const quor::Msg& message) {
  Bytes out(static_cast<size_t>(message.serializedLength()));
  message.serialize(out.data(), static_cast<int>(out.size()));
  return out;
}

template <class Request, class Response>
class ServiceTestServer {
 public:
  // The payloads (serialized responses) sent back for one request, in order.
  using Script = std::function<std::vector<Bytes>(const Request&)>;

  // `caller` is the caller id the responses carry.
  ServiceTestServer(const std::string& service, Script script, const std::string& caller)
      : shared_(std::make_shared<Shared>()) {
    shared_->script = std::move(script);
    shared_->caller = caller;
    shared_->responses = std::make_shared<quor::Publisher>(service + "|srv", Response());
    quor::nh()->advertise(*shared_->responses, false, 50);
    std::shared_ptr<Shared> shared = shared_;
    requests_ = quor::subscribe<Request>(
        service + "|svc",
        [shared](const std::shared_ptr<const Request>& request) {
          if (request) serve(*shared, *request);
        },
        false, false, -1);
  }

  ~ServiceTestServer() { requests_.reset(); }

  ServiceTestServer(const ServiceTestServer&) = delete;
  ServiceTestServer& operator=(const ServiceTestServer&) = delete;

  // Every request received so far, in arrival order.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->received;
  }

  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->received.size() >= count; });
  }

  // True once a client's request publisher has matched this server.
  bool hasClient() { return requests_ && requests_->negotiated(); }

 private:
  struct Shared {
    Script script;
    std::string caller;
    std::shared_ptr<quor::Publisher> responses;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Request> received;
  };

  static void serve(Shared& shared, const Request& request) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.received.push_back(request);
      shared.cv.notify_all();
    }
    // A reply written before the client's response reader has matched would
    // be lost: wait for it, with a bound.
    for (int i = 0; i < 300 && shared.responses->getNumSubscribers() < 1; ++i) {
      quor::Duration(0.01).wallSleep();
    }
    for (const Bytes& payload : shared.script(request)) {
      shared.responses->publish(payload.data(), static_cast<int>(payload.size()), shared.caller);
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<quor::Subscriber<Request, void>> requests_;
};

class ServerProcess {
 public:
  explicit ServerProcess(const std::function<int()>& body) {
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) _exit(body());
  }

  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The server's exit status; -1 when it ended otherwise or was still
  // running after `timeout` (it is killed then).
  int wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      quor::Duration(0.01).wallSleep();
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace svctest
