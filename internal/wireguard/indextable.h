// The receiver indices of the device's sessions and handshakes in
// progress: what an incoming response, cookie reply or transport message
// names. Private to the device; safe to share between threads (the last
// lock in the device's order).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "wireguard/keypairs.h"

namespace wireguard {

struct Peer;

struct IndexEntry {
  Peer* peer = nullptr;
  SessionPtr session;  // null: a handshake in progress
};

class IndexTable {
 public:
  // A fresh random index (never 0, never one in use) for p's session s.
  std::uint32_t add(Peer* p, SessionPtr s);
  // Names p's session s with an index add() handed out.
  void set(std::uint32_t idx, Peer* p, SessionPtr s);
  void drop(std::uint32_t idx);
  std::optional<IndexEntry> find(std::uint32_t idx);

 private:
  std::mutex mu_;
  std::unordered_map<std::uint32_t, IndexEntry> entries_;
};

}  // namespace wireguard
