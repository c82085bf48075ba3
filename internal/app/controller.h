// The mode controller: the one owner of the machine's mode. It drives the
// system applier, the control-plane client and the Tor inspector, records
// what they report, and falls back to the kill switch when a mode cannot
// be entered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tor/tor.h"
#include "tunnel/activity.h"
#include "wgconfig/config.h"

namespace app {

// "irvo", "tor" or "off".
using Mode = std::string;

// The labels the applier reports after it has enforced something.
struct Result {
  std::string Backend;
  std::string Enforcement;
  // A sentence on what the enforcement leaves open, added to the detail of
  // Tor mode; usually empty.
  std::string Note;
};

// A snapshot of the controller's record.
struct Status {
  std::string Mode;
  bool TunnelUp = false;
  bool KillSwitch = false;
  bool FailClosed = false;
  std::string Enforcement;
  std::string Backend;
  std::string Detail;
  std::string Coverage;
  std::string Expires;  // empty: left out of the JSON
};

// Compact JSON, keys in the order of the record, "expires" only when set.
std::string toJSON(const Status& s);

// The record as it stands, read without waiting for a change in progress:
// for a display that must never freeze while the machine changes.
struct Look {
  app::Status status;  // as of the last step that ended
  // The kill switch holds in place of a mode: one that was refused or
  // fell back, or a hold without a mode.
  bool blocked = false;
  // VPN mode's tunnel is in place (status.TunnelUp says whether it
  // carries traffic).
  bool tunnelRuns = false;
  bool changing = false;   // a mode change is asked for or running
  std::string changingTo;  // its mode ("off" for a hold), while changing
  // How many mode changes were asked for so far: a record that changed
  // while this stayed the same was changed by the supervisor.
  std::uint64_t asked = 0;
};

// What the running tunnel's peers have done lately (wall clock).
using TunnelActivity = tunnel::Activity;

// The tunnel's health as the local API's "/health" shows it.
struct Health {
  std::string Mode;
  bool TunnelUp = false;
  std::optional<TunnelActivity> Activity;  // none: no tunnel runs
  std::string Expires;                     // empty: no grant
};

// Compact JSON: mode, tunnelUp, lastHandshake, handshakeAgeSeconds,
// lastReceived, rxBytes, txBytes, expires; null where there is nothing to
// say. Ages count to now.
std::string toJSON(const Health& h, std::chrono::system_clock::time_point now);

// System enforcement. Called only with the controller's lock held.
class Applier {
 public:
  virtual ~Applier() = default;
  virtual base::Result<Result> ApplyTor(const base::Context& ctx, const tor::Availability& a) = 0;
  // Must consume the private key before returning: it is wiped afterwards.
  virtual base::Result<Result> ApplyIrvo(const base::Context& ctx, const wgconfig::Config& cfg) = 0;
  virtual base::Result<Result> Blackhole(const base::Context& ctx, const std::string& reason) = 0;
  virtual base::Result<void> Clear(const base::Context& ctx) = 0;
  // A change to "irvo" or "tor" begins: before the control plane or the Tor
  // client is asked anything. Whatever it fails to do, the change's own
  // Apply or kill switch does again and reports.
  virtual void Prepare(const base::Context&) {}
  // The user leaves every mode for "off": Clear, and undo whatever else
  // an applier holds beyond the modes.
  virtual base::Result<void> Off(const base::Context& ctx) { return Clear(ctx); }

  // The tunnel that ApplyIrvo started takes a new grant in place: keys and
  // peer through the running device, the address, DNS server and the
  // exit's host route only where they differ; the adapter and the split
  // routes stay. When it fails before the device changed, the old grant
  // still runs; when it fails later, the tunnel is cleared (Activity then
  // reports none) and the error returned.
  virtual base::Result<void> RenewIrvo(const base::Context&, const wgconfig::Config&) {
    return base::fail("tunnel cannot take a new grant");
  }
  // Readies a fresh grant for RenewIrvo with whatever may wait on the
  // network (the exit's host name looked up). The one call made without
  // the controller's lock: it must touch nothing but cfg.
  virtual base::Result<void> ReadyGrant(const base::Context&, wgconfig::Config&) { return {}; }
  // The running tunnel's activity; none when no tunnel runs.
  virtual std::optional<TunnelActivity> Activity() { return std::nullopt; }
  // The machine's default gateway may have moved (another network): the
  // host route to the exit follows it.
  virtual base::Result<void> FollowGateway(const base::Context&) { return {}; }
};

// The control plane.
class ControlClient {
 public:
  virtual ~ControlClient() = default;
  virtual base::Result<wgconfig::Config> Connect(const base::Context& ctx, const std::string& serverID) = 0;
  virtual base::Result<void> Disconnect(const base::Context& ctx) = 0;
};

// The local Tor client's probe.
class TorInspector {
 public:
  virtual ~TorInspector() = default;
  virtual base::Result<tor::Availability> Inspect(const base::Context& ctx) = 0;
};

class Controller {
 public:
  // control and tor may be null (not configured). A new controller is "off".
  Controller(std::unique_ptr<Applier> applier, std::unique_ptr<ControlClient> control,
             std::unique_ptr<TorInspector> tor, std::string serverID);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Moves the machine to mode ("irvo", "tor" or "off"). A refused mode that
  // the kill switch now holds is success; the status tells the reason.
  // When the applier has run and the change still fails (Clear, or the
  // kill switch after a refusal), the error is returned and the record
  // reads "off" with no tunnel and no kill switch, the error as detail:
  // whatever held before may be gone, and the status must not claim it.
  base::Result<void> SetMode(const base::Context& ctx, std::string_view mode);

  // Waits for a change in progress.
  app::Status Status() const;
  // The same wait; the running tunnel's activity with the record's mode.
  app::Health Health() const;
  // Never waits for a change: the record as the last change left it, and
  // whether another one is under way.
  app::Look Look() const;

  // Holds the machine blocked by the kill switch without a mode: mode "off",
  // kill switch and fail-closed set, reason as the detail. For a block that
  // an earlier run left behind, until a mode is chosen.
  base::Result<void> Hold(const base::Context& ctx, const std::string& reason);

  // The service ends: while the kill switch holds (a mode is in force or
  // refused), it stays, as Hold; otherwise as SetMode "off".
  base::Result<void> Leave(const base::Context& ctx, const std::string& reason);

  // For the supervisor that keeps the tunnel alive. Each change is told
  // the generation it was planned for and does nothing (returns false or
  // none) once a mode change has replaced that tunnel.
  struct Tunnel {
    std::uint64_t generation = 0;  // changes with every record
    bool running = false;          // VPN mode with its tunnel in place
    base::Time expires;            // the grant's expiry
  };
  Tunnel CurrentTunnel() const;
  // A new grant for the configured exit, from the control plane, readied
  // by the applier (ReadyGrant); the lock is not held while the network is
  // asked.
  base::Result<wgconfig::Config> FetchGrant(const base::Context& ctx) const;
  // Applies a fetched grant to the running tunnel (the key is wiped
  // afterwards). False when the tunnel is no longer the one planned for.
  // When the applier fails after it touched the tunnel, the mode falls
  // back as a refused "irvo" with the error as the reason.
  base::Result<bool> Renew(const base::Context& ctx, std::uint64_t generation, const wgconfig::Config& cfg);
  // The grant is gone: the mode falls back as a refused "irvo" would.
  base::Result<void> Expire(const base::Context& ctx, std::uint64_t generation, const std::string& reason);
  std::optional<TunnelActivity> Activity(std::uint64_t generation);
  // Records whether the tunnel carries traffic, with the detail to show.
  void MarkTunnel(std::uint64_t generation, bool up, std::string detail);
  base::Result<void> FollowGateway(const base::Context& ctx, std::uint64_t generation);

 private:
  base::Result<void> offLocked(const base::Context& ctx);
  base::Result<void> irvoLocked(const base::Context& ctx);
  base::Result<void> torLocked(const base::Context& ctx);
  base::Result<void> failOrRefuse(const base::Context& ctx, const Mode& mode, const std::string& reason);
  // Records that neither a tunnel nor the kill switch holds, with why as
  // the detail, and returns why as the error.
  base::Result<void> nothingHoldsLocked(const std::string& why);
  // Mode "off", nothing held, no labels, no expiry.
  void recordOffLocked(std::string detail);
  app::Status statusLocked() const;
  base::Result<void> holdLocked(const base::Context& ctx, const std::string& reason);
  // A new record replaces the last: no tunnel of an older generation may
  // be changed any more.
  void newRecordLocked(bool tunnelRuns);

  // A mode change from the moment it is asked for until it has ended.
  class Changing;
  // Copies the record for Look when the step that changed it ends.
  class Publish;

  mutable std::mutex mu_;
  std::unique_ptr<Applier> applier_;
  std::unique_ptr<ControlClient> control_;
  std::unique_ptr<TorInspector> tor_;
  std::string serverID_;

  Mode mode_ = "off";
  bool tunnelUp_ = false;
  bool kill_ = false;
  bool failClosed_ = false;
  std::string backend_;
  std::string enforce_;
  std::string detail_ = "off";
  base::Time expires_;
  std::uint64_t generation_ = 0;
  bool running_ = false;

  // Look's copy, under its own lock, which no change holds for long.
  bool blocked_ = false;
  mutable std::mutex lookMu_;
  app::Look published_;
  int changes_ = 0;
};

}  // namespace app
