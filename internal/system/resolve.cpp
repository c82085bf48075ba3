#include "system/resolve.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace sys {

namespace {

const char kMissing[] = "exit endpoint is missing";
const char kLookupFailed[] = "exit DNS lookup failed";

// The answer of a lookup that runs on a worker thread, which may outlive
// the caller when the caller's scope ends first.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::vector<base::IPAddr>>> answer;
};

}  // namespace

base::Result<std::vector<base::IPAddr>> lookupIPv4Until(const base::Context& ctx, const std::string& name) {
  if (ctx.done()) return base::fail(kLookupFailed);

  // The system resolver cannot be interrupted, so it runs on a thread of
  // its own; a cancelled caller returns at once and leaves it to finish.
  auto pending = std::make_shared<Pending>();
  std::thread([pending, name] {
    auto answer = lookupIPv4(name);
    std::lock_guard lk(pending->mu);
    pending->answer = std::move(answer);
    pending->cv.notify_all();
  }).detach();

  auto wake = ctx.onDone([pending] {
    std::lock_guard lk(pending->mu);
    pending->cv.notify_all();
  });
  std::unique_lock lk(pending->mu);
  pending->cv.wait(lk, [&] { return pending->answer.has_value() || ctx.done(); });
  if (!pending->answer || !*pending->answer) return base::fail(kLookupFailed);
  std::vector<base::IPAddr> out;
  for (const auto& a : **pending->answer) {
    if (a.is4()) out.push_back(a);
  }
  if (out.empty()) return base::fail(kLookupFailed);
  return out;
}

base::Result<base::IPAddr> resolveEndpoint(const base::Context& ctx, const wgconfig::Config& cfg,
                                           const LookupFunc& lookup) {
  const base::IPAddr& addr = cfg.Endpoint.addr;
  if (addr.valid() && !addr.isUnspecified()) return addr;
  if (cfg.EndpointDNS.empty()) return base::fail(kMissing);
  auto found = lookup ? lookup(ctx, cfg.EndpointDNS) : lookupIPv4Until(ctx, cfg.EndpointDNS);
  if (found && found->empty()) return base::fail(kLookupFailed);
  if (!found) return std::unexpected(found.error());
  return found->front();
}

}  // namespace sys
