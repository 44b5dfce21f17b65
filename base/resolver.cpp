/*
 * Turns socket addresses into text and ports, parses numeric addresses, and runs blocking look-ups
 * on one worker thread. resolve answers a numeric host at once through the loop's task queue; any
 * other host goes through submit, which runs the job on the worker and posts its continuation to
 * the loop through the loop's anchor. Both paths share a cancel flag with the returned JobHandle,
 * and the flag is checked before each stage. The destructor stops the worker and drops queued
 * jobs.
 */
#include "base/resolver.h"

#include "base/loop_state.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace base {

std::string Endpoint::address() const {
  // Zero-filled, so an address of another family gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  return text;
}

std::uint16_t Endpoint::port() const {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

bool parse_numeric_address(const std::string& text, std::uint16_t port, Endpoint& out) {
  // Reset before each attempt, so a failed IPv4 parse leaves nothing behind for the IPv6 try, and
  // out is empty on failure.
  out = Endpoint{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    // len tells users of the endpoint how many bytes of addr are meaningful.
    out.len = sizeof(sockaddr_in);
    return true;
  }
  out = Endpoint{};
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  out = Endpoint{};
  return false;
}

namespace {

bool family_matches(int family, NetFamily wanted) {
  return wanted == NetFamily::any || (wanted == NetFamily::ipv4 && family == AF_INET) ||
         (wanted == NetFamily::ipv6 && family == AF_INET6);
}

// Runs on the worker thread.
std::vector<Endpoint> lookup(const std::string& host, std::uint16_t port, NetFamily family,
                             std::string& error) {
  addrinfo hints{};
  hints.ai_family = family == NetFamily::ipv4 ? AF_INET : family == NetFamily::ipv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only families with a configured local address are returned.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  // getaddrinfo takes the port as a decimal service string, e.g. 443 becomes "443", and writes it
  // into each result.
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  std::vector<Endpoint> out;
  if (rc != 0) {
    error = "Failed to resolve '" + host + "': " + gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Entries too large for an Endpoint are skipped rather than truncated.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    out.push_back(e);
  }
  freeaddrinfo(res);
  // A successful call with nothing usable still sets an error, so done always gets endpoints or a
  // non-empty text.
  if (out.empty()) error = "Failed to resolve '" + host + "': no address";
  return out;
}

}  // namespace

// mutex_, cv_, jobs_ and stopping_ are declared before thread_, so they exist before the worker
// starts.
Resolver::Resolver() : thread_([this] { worker(); }) {}

Resolver::~Resolver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued jobs are dropped under the lock; a job already running finishes before join returns.
    jobs_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void Resolver::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over queued work, so no new job starts once the destructor has begun.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so submit can queue more while a look-up blocks.
    job();
  }
}

JobHandle Resolver::submit(EventLoop& loop, std::function<std::function<void()>()> job) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto anchor = loop.state().anchor;
  auto run = [cancelled, anchor, job = std::move(job)] {
    // Checked before the blocking work and again on the loop, so a cancel at either stage
    // suppresses the continuation.
    if (*cancelled) return;
    auto then = job();
    anchor->post([cancelled, then = std::move(then)] {
      if (!*cancelled && then) then();
    });
  };
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(run));
  }
  cv_.notify_one();
  return JobHandle(cancelled);
}

JobHandle Resolver::resolve(EventLoop& loop, const std::string& host, std::uint16_t port, NetFamily family,
                            ResolveDone done) {
  Endpoint numeric;
  if (parse_numeric_address(host, port, numeric)) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::vector<Endpoint> eps;
    std::string error;
    // Example: "::1" with NetFamily::ipv4 yields no endpoints and an error text.
    if (family_matches(numeric.family(), family)) {
      eps.push_back(numeric);
    } else {
      error = "Address '" + host + "' is not of the requested family";
    }
    // Delivered through the loop's task queue, like a looked-up result, rather than from within
    // resolve.
    loop.queue_task([cancelled, done = std::move(done), eps = std::move(eps), error = std::move(error)] {
      if (!*cancelled) done(eps, error);
    });
    return JobHandle(cancelled);
  }
  // The look-up runs on the worker; the closure returned here, carrying endpoints and error, is
  // what submit posts back to the loop.
  return submit(loop, [host, port, family, done = std::move(done)]() -> std::function<void()> {
    std::string error;
    auto eps = lookup(host, port, family, error);
    return [done, eps = std::move(eps), error = std::move(error)] { done(eps, error); };
  });
}

}  // namespace base
