#include "wireguard/allowedips.h"

#include <algorithm>
#include <bit>

namespace wireguard {

using Key16 = std::array<std::uint8_t, 16>;

struct AllowedIPsTable::Node {
  Key16 key{};  // masked to `bits`
  int bits = 0;
  Peer peer = nullptr;  // null for a branching node that owns no prefix
  std::unique_ptr<Node> child[2];
};

namespace {

int bitAt(const std::uint8_t* k, int i) { return (k[i >> 3] >> (7 - (i & 7))) & 1; }

// How many leading bits of a and b agree, at most `limit`.
int commonBits(const std::uint8_t* a, const std::uint8_t* b, int limit) {
  int n = 0;
  for (int i = 0; n < limit; ++i) {
    const std::uint8_t x = a[i] ^ b[i];
    if (x != 0) {
      n += std::countl_zero(x);
      break;
    }
    n += 8;
  }
  return std::min(n, limit);
}

Key16 masked(const Key16& k, int bits) {
  Key16 out{};
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    out[i] = keep == 0 ? 0 : static_cast<std::uint8_t>(k[i] & (0xff << (8 - keep)));
  }
  return out;
}

template <class NodeT>
void prune(std::unique_ptr<NodeT>& slot) {
  if (!slot) return;
  prune(slot->child[0]);
  prune(slot->child[1]);
  if (slot->peer) return;
  // A node without a peer exists only to branch; with fewer than two
  // children it has nothing left to do.
  if (!slot->child[0]) {
    slot = std::move(slot->child[1]);
  } else if (!slot->child[1]) {
    slot = std::move(slot->child[0]);
  }
}

template <class NodeT, class F>
void walk(const NodeT* n, F&& f) {
  if (!n) return;
  f(*n);
  walk(n->child[0].get(), f);
  walk(n->child[1].get(), f);
}

template <class NodeT>
void clearPeer(NodeT* n, const void* peer) {
  if (!n) return;
  if (n->peer == peer) n->peer = nullptr;
  clearPeer(n->child[0].get(), peer);
  clearPeer(n->child[1].get(), peer);
}

}  // namespace

AllowedIPsTable::AllowedIPsTable() = default;
AllowedIPsTable::~AllowedIPsTable() = default;
AllowedIPsTable::AllowedIPsTable(AllowedIPsTable&&) noexcept = default;
AllowedIPsTable& AllowedIPsTable::operator=(AllowedIPsTable&&) noexcept = default;

bool AllowedIPsTable::insertInto(std::unique_ptr<Node>& root, const Key16& key, int bits, Peer peer) {
  auto leaf = [&] {
    auto n = std::make_unique<Node>();
    n->key = key;
    n->bits = bits;
    n->peer = peer;
    return n;
  };
  std::unique_ptr<Node>* slot = &root;
  for (;;) {
    Node* n = slot->get();
    if (!n) {
      *slot = leaf();
      return true;
    }
    const int common = commonBits(n->key.data(), key.data(), std::min(n->bits, bits));
    if (common == n->bits) {
      if (bits == n->bits) {
        n->peer = peer;  // the same prefix: it changes owner
        return true;
      }
      slot = &n->child[bitAt(key.data(), n->bits)];
      continue;
    }
    if (common == bits) {
      // The new prefix contains this node's.
      auto fresh = leaf();
      fresh->child[bitAt(n->key.data(), bits)] = std::move(*slot);
      *slot = std::move(fresh);
      return true;
    }
    // They differ at bit `common`: a branching node takes both.
    auto branch = std::make_unique<Node>();
    branch->key = masked(key, common);
    branch->bits = common;
    const int dir = bitAt(key.data(), common);
    branch->child[dir] = leaf();
    branch->child[1 - dir] = std::move(*slot);
    *slot = std::move(branch);
    return true;
  }
}

bool AllowedIPsTable::insert(const base::IPPrefix& prefix, Peer peer) {
  if (!peer || !prefix.valid()) return false;
  const auto& a = prefix.addr();
  return insertInto(a.is4() ? v4_ : v6_, masked(a.bytes(), prefix.bits()), prefix.bits(), peer);
}

bool AllowedIPsTable::remove(const base::IPPrefix& prefix, Peer peer) {
  if (!peer || !prefix.valid()) return false;
  const auto& a = prefix.addr();
  auto& root = a.is4() ? v4_ : v6_;
  const Key16 key = masked(a.bytes(), prefix.bits());
  const int bits = prefix.bits();
  Node* n = root.get();
  while (n && n->bits <= bits && commonBits(n->key.data(), key.data(), n->bits) == n->bits) {
    if (n->bits == bits) {
      if (n->peer != peer) return false;
      n->peer = nullptr;
      prune(root);
      return true;
    }
    n = n->child[bitAt(key.data(), n->bits)].get();
  }
  return false;
}

void AllowedIPsTable::removePeer(Peer peer) {
  if (!peer) return;
  clearPeer(v4_.get(), peer);
  clearPeer(v6_.get(), peer);
  prune(v4_);
  prune(v6_);
}

void AllowedIPsTable::clear() {
  v4_.reset();
  v6_.reset();
}

bool AllowedIPsTable::empty() const { return !v4_ && !v6_; }

AllowedIPsTable::Peer AllowedIPsTable::lookup(std::span<const std::uint8_t> address) const {
  const Node* n;
  int maxBits;
  if (address.size() == 4) {
    n = v4_.get();
    maxBits = 32;
  } else if (address.size() == 16) {
    n = v6_.get();
    maxBits = 128;
  } else {
    return nullptr;
  }
  const std::uint8_t* a = address.data();
  Peer best = nullptr;
  while (n && commonBits(n->key.data(), a, n->bits) == n->bits) {
    if (n->peer) best = n->peer;
    if (n->bits == maxBits) break;
    n = n->child[bitAt(a, n->bits)].get();
  }
  return best;
}

AllowedIPsTable::Peer AllowedIPsTable::lookup(const base::IPAddr& address) const {
  if (address.is4()) return lookup(std::span(address.bytes()).first(4));
  if (address.is6()) return lookup(std::span<const std::uint8_t>(address.bytes()));
  return nullptr;
}

std::vector<base::IPPrefix> AllowedIPsTable::entriesOf(Peer peer) const {
  std::vector<base::IPPrefix> out;
  if (!peer) return out;
  walk(v4_.get(), [&](const Node& n) {
    if (n.peer == peer) out.emplace_back(base::IPAddr::v4(n.key[0], n.key[1], n.key[2], n.key[3]), n.bits);
  });
  walk(v6_.get(), [&](const Node& n) {
    if (n.peer == peer) out.emplace_back(base::IPAddr::v6(n.key), n.bits);
  });
  return out;
}

}  // namespace wireguard
