// The allowed-IPs table: prefixes of both families, each owned by one peer.
// Sending, the longest prefix containing a packet's destination picks the
// peer; receiving, a packet is accepted only when the longest prefix
// containing its source belongs to the peer it came from.
//
// A path-compressed binary trie per family: a lookup visits at most one
// node per distinct prefix length on the way down. Peers are opaque
// pointers the table never dereferences. Not thread-safe: the device
// guards it with a reader-writer lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/netip.h"

namespace wireguard {

class AllowedIPsTable {
 public:
  using Peer = const void*;

  AllowedIPsTable();
  ~AllowedIPsTable();
  AllowedIPsTable(AllowedIPsTable&&) noexcept;
  AllowedIPsTable& operator=(AllowedIPsTable&&) noexcept;

  // Gives the prefix (host bits ignored) to `peer`, taking it from whichever
  // peer had it. False for an invalid prefix or a null peer.
  bool insert(const base::IPPrefix& prefix, Peer peer);
  // Removes the prefix if `peer` owns it; true when something was removed.
  bool remove(const base::IPPrefix& prefix, Peer peer);
  // Removes every prefix of `peer`.
  void removePeer(Peer peer);
  void clear();

  // The peer of the longest prefix containing the address given as 4 or 16
  // bytes (straight from a packet header); null when none does.
  Peer lookup(std::span<const std::uint8_t> address) const;
  Peer lookup(const base::IPAddr& address) const;

  // The prefixes of `peer` (masked), IPv4 first, each family in trie order.
  std::vector<base::IPPrefix> entriesOf(Peer peer) const;

  bool empty() const;

 private:
  struct Node;
  static bool insertInto(std::unique_ptr<Node>& root, const std::array<std::uint8_t, 16>& key, int bits,
                         Peer peer);
  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
};

// The same table with typed peers.
template <class T>
class AllowedIPs {
 public:
  bool insert(const base::IPPrefix& prefix, T* peer) { return t_.insert(prefix, peer); }
  bool remove(const base::IPPrefix& prefix, T* peer) { return t_.remove(prefix, peer); }
  void removePeer(T* peer) { t_.removePeer(peer); }
  void clear() { t_.clear(); }
  T* lookup(std::span<const std::uint8_t> address) const { return cast(t_.lookup(address)); }
  T* lookup(const base::IPAddr& address) const { return cast(t_.lookup(address)); }
  std::vector<base::IPPrefix> entriesOf(T* peer) const { return t_.entriesOf(peer); }
  bool empty() const { return t_.empty(); }

 private:
  // Only pointers that went in as T* come out.
  static T* cast(AllowedIPsTable::Peer p) { return const_cast<T*>(static_cast<const T*>(p)); }
  AllowedIPsTable t_;
};

}  // namespace wireguard
