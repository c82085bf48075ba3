#include "sys/lockdown.h"

#include <algorithm>
#include <optional>

#include "base/netip.h"
#include "base/strings.h"
#include "sys/resolve.h"
#include "sys/run.h"
#include "sys/service_key.h"

namespace sys {

namespace {

// Where Group Policy keeps the firewall's settings, a key per profile.
const char kPolicyKey[] = "HKLM\\SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
const char kValue[] = "LockdownPolicy";
// Each profile's firewall state before the first lockdown, so that a
// firewall that lockdown had to turn on is turned off again at the end.
const char kStateValue[] = "LockdownFirewallState";
// The addresses last found for the names lockdown must reach (the control
// plane, the exit), for when they cannot be looked up under lockdown.
const char kNamesValue[] = "LockdownNames";
// What Windows ships with, for a record that cannot be read back.
const char kWindowsDefault[] = "blockinbound,allowoutbound";

base::Error wrap(const char* what, const base::Error& e) { return base::Error{std::string(what) + ": " + e.text}; }

std::optional<std::string> storedRecord(const base::Context& ctx) { return serviceValue(ctx, kValue); }

// "public profile" for "publicprofile", as a sentence says it.
std::string profileName(std::string_view keyword) {
  std::string name(keyword);
  if (auto at = name.rfind("profile"); at != std::string::npos && at > 0) name.insert(at, " ");
  return name;
}

// A profile's firewall state, or nothing when netsh cannot say.
std::optional<std::string> firewallState(const base::Context& ctx, const char* profile) {
  auto shown = runOutput(ctx, "netsh", {"advfirewall", "show", profile, "state"});
  if (!shown) return std::nullopt;
  auto state = policy::parseFirewallState(*shown);
  if (!state) return std::nullopt;
  return *state;
}

}  // namespace

bool Lockdown::inForce(const base::Context& ctx) {
  if (recorded_) return true;
  recorded_ = storedRecord(ctx).has_value();
  return recorded_;
}

base::Result<void> Lockdown::record(const base::Context& ctx, const std::vector<std::optional<std::string>>& states) {
  // An existing record holds the policies from before the first lockdown;
  // the ones in force now may be lockdown's own.
  if (inForce(ctx)) return {};
  std::vector<std::string> policies;
  for (const char* profile : policy::kFirewallProfiles) {
    auto shown = runOutput(ctx, "netsh", {"advfirewall", "show", profile, "firewallpolicy"});
    if (!shown) return std::unexpected(wrap("lockdown could not read the firewall policy", shown.error()));
    auto p = policy::parseFirewallPolicy(*shown);
    if (!p) return std::unexpected(wrap("lockdown could not read the firewall policy", p.error()));
    policies.push_back(*p);
  }
  // A state that cannot be read counts as on: hold turns it on all the same,
  // and the end of lockdown leaves it on rather than guess.
  std::vector<std::string> before;
  for (const auto& s : states) before.push_back(s.value_or("on"));
  // The states first: the policy record is the mark that lockdown is in
  // force, so everything it needs to undo is written before it.
  auto kept = run(ctx, "reg", {"add", kServiceKey, "/v", kStateValue, "/d", policy::formatStateRecord(before), "/f"});
  if (!kept) return std::unexpected(wrap("lockdown could not record the firewall state", kept.error()));
  auto stored = run(ctx, "reg", {"add", kServiceKey, "/v", kValue, "/d", policy::formatPolicyRecord(policies), "/f"});
  if (!stored) return std::unexpected(wrap("lockdown could not record the firewall policy", stored.error()));
  recorded_ = true;
  return {};
}

base::Result<void> Lockdown::hold(const base::Context& ctx, const policy::LockdownOpening& opening) {
  // Read once, for the record (the first change) and for turning on what is
  // off (every change).
  std::vector<std::optional<std::string>> states;
  for (const char* profile : policy::kFirewallProfiles) states.push_back(firewallState(ctx, profile));
  // Group Policy wins over the local store: where it keeps our rules or
  // policy from applying, lockdown would claim a block that is not there
  // ("2.2.3.13 Allow Local Firewall Rule Policy Merge", MS-GPFAS; "Firewall
  // CSP"). No key: no such policy.
  for (std::size_t i = 0; i < std::size(policy::kGroupPolicyProfiles); ++i) {
    auto shown = runOutput(ctx, "reg", {"query", std::string(kPolicyKey) + "\\" + policy::kGroupPolicyProfiles[i]});
    if (!shown) continue;
    if (auto why = policy::groupPolicyOverride(*shown); !why.empty()) {
      return base::fail("lockdown cannot hold: Group Policy " + why + " in the " +
                        profileName(policy::kFirewallProfiles[i]));
    }
  }
  if (auto r = record(ctx, states); !r) return r;
  // The rules go in before the blocking policy. Under that policy, before
  // the rules of all else are in, every program with an allow rule of its
  // own (Windows' own among them) may leave to any address, and a crash
  // there would leave the machine so; under the old policy with the rules
  // in, only what the opening names passes: block rules take precedence
  // over allow rules ("2.2.34 FW_RULE_ACTION", MS-FASP), and a default
  // policy decides only what no rule matches ("Windows Firewall rules").
  // The first change of a process does not know
  // what an earlier one left (a set of either generation, maybe half of
  // one): two rounds replace both generations. Afterwards one round is
  // enough.
  auto rules = rulesKnown_ ? base::Result<void>{} : replaceRules(ctx, opening);
  if (rules) rules = replaceRules(ctx, opening);
  // A set that failed half way still gets the blocking policy: less passes.
  auto blocked = run(ctx, "netsh", {"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"});
  if (!rules) return rules;
  if (!blocked) return blocked;
  rulesKnown_ = true;
  // A profile whose firewall is off applies no rule and no policy at all
  // (a third-party firewall often turns Windows' off): it is turned on, at
  // every change, since another program may turn it off again.
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] == "on") continue;
    const char* profile = policy::kFirewallProfiles[i];
    if (auto r = run(ctx, "netsh", {"advfirewall", "set", profile, "state", "on"}); !r) {
      return std::unexpected(base::Error{"lockdown could not turn on the firewall of the " + profileName(profile) +
                                         ", which blocks nothing while it is off: " + r.error().text});
    }
  }
  return {};
}

base::Result<void> Lockdown::replaceRules(const base::Context& ctx, const policy::LockdownOpening& opening) {
  // The new set goes in beside the old one, and only then does the old one
  // go: Windows' own allow rules (the DNS client to any server, IPv6
  // discovery) never get a moment without our blocks over them.
  const int next = 1 - generation_;
  for (const auto& cmd : policy::WindowsLockdownRules(opening, next)) {
    if (auto r = runCommand(ctx, cmd); !r) {
      rulesKnown_ = false;  // half a set of the next generation is in place
      return r;
    }
  }
  deleteFirewallRules(policy::lockdownRuleNames(generation_));
  generation_ = next;
  return {};
}

policy::LockdownOpening Lockdown::controlPlane(const base::Context& ctx) {
  policy::LockdownOpening o;
  if (s_.controlHost.empty()) return o;
  o.controlPort = s_.controlPort;
  o.controlAddresses = controlAddresses(ctx);
  o.controlProgram = s_.program;
  return o;
}

std::vector<std::string> Lockdown::controlAddresses(const base::Context& ctx) {
  if (s_.controlHost.empty()) return {};
  if (auto literal = base::IPAddr::parse(s_.controlHost)) return {literal->toString()};
  return addressesOf(ctx, s_.controlHost);
}

std::vector<std::string> Lockdown::addressesOf(const base::Context& ctx, const std::string& name) {
  // A lookup that answers under lockdown came from the cache, the hosts
  // file or the tunnel's own DNS server: port 53 reaches nothing else.
  std::vector<std::string> found;
  if (auto looked = s_.lookup ? s_.lookup(ctx, name) : lookupIPv4Until(ctx, name)) {
    for (const auto& a : *looked) found.push_back(a.toString());
  }
  auto same = [&](const auto& entry) { return base::equalFoldASCII(entry.first, name); };
  auto control = [&](const std::string& n) { return base::equalFoldASCII(n, s_.controlHost); };
  std::lock_guard lock(pinMu_);
  if (!found.empty()) {
    // The control plane's entry stays, and of the other names (the exits
    // of grants) only the newest.
    std::erase_if(pins_, [&](const auto& e) { return same(e) || (!control(name) && !control(e.first)); });
    pins_.emplace_back(name, found);
    const std::string record = policy::formatNameRecord(pins_);
    if (record != pinRecord_ && run(ctx, "reg", {"add", kServiceKey, "/v", kNamesValue, "/d", record, "/f"})) {
      pinRecord_ = record;
    }
    return found;
  }
  if (!pinsRead_) {
    pinsRead_ = true;
    if (auto stored = serviceValue(ctx, kNamesValue)) {
      if (auto parsed = policy::parseNameRecord(*stored)) {
        for (auto& entry : *parsed) {
          const bool known = std::any_of(pins_.begin(), pins_.end(),
                                         [&](const auto& e) { return base::equalFoldASCII(e.first, entry.first); });
          if (!known) pins_.push_back(std::move(entry));
        }
        pinRecord_ = *stored;
      }
    }
  }
  auto it = std::find_if(pins_.begin(), pins_.end(), same);
  return it == pins_.end() ? std::vector<std::string>{} : it->second;
}

base::Result<void> Lockdown::lift(const base::Context& ctx) {
  auto stored = storedRecord(ctx);
  if (stored) {
    std::vector<std::string> policies(3, kWindowsDefault);
    if (auto parsed = policy::parsePolicyRecord(*stored)) policies = *parsed;
    for (std::size_t i = 0; i < policies.size(); ++i) {
      auto r = run(ctx, "netsh", {"advfirewall", "set", policy::kFirewallProfiles[i], "firewallpolicy", policies[i]});
      if (!r) return std::unexpected(wrap("lockdown could not restore the firewall policy", r.error()));
    }
    // A firewall that was off before lockdown is off again; a damaged or
    // missing state record leaves every firewall on.
    if (auto states = serviceValue(ctx, kStateValue)) {
      if (auto parsed = policy::parseStateRecord(*states)) {
        for (std::size_t i = 0; i < parsed->size(); ++i) {
          if ((*parsed)[i] != "off") continue;
          auto r = run(ctx, "netsh", {"advfirewall", "set", policy::kFirewallProfiles[i], "state", "off"});
          if (!r) return std::unexpected(wrap("lockdown could not restore the firewall state", r.error()));
        }
      }
    }
  }
  deleteFirewallRules(policy::lockdownRuleNames());
  // The names' addresses are recorded at the start of a first change,
  // before the policies are: a change that was cut off there leaves them
  // without a record of the policies.
  runIgnored("reg", {"delete", kServiceKey, "/v", kNamesValue, "/f"});
  {
    std::lock_guard lock(pinMu_);
    pinRecord_.clear();
  }
  if (stored) {
    runIgnored("reg", {"delete", kServiceKey, "/v", kStateValue, "/f"});
    // Last: a record that outlives a failure above keeps the next start blocked.
    auto r = run(ctx, "reg", {"delete", kServiceKey, "/v", kValue, "/f"});
    if (!r) return std::unexpected(wrap("lockdown could not remove its record", r.error()));
  }
  recorded_ = false;
  return {};
}

}  // namespace sys
