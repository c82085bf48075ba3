#include "wireguard/keypairs.h"

#include "wireguard/indextable.h"

namespace wireguard {

void Keypairs::drop(SessionPtr& s) {
  if (s) indices_.drop(s->kp.localIndex());
  s.reset();
}

void Keypairs::rotateIn(SessionPtr s) {
  drop(previous_);
  previous_ = std::move(current_);
  current_ = std::move(s);
}

void Keypairs::useNew(SessionPtr s) {
  drop(next_);
  rotateIn(std::move(s));
}

void Keypairs::waitForConfirmation(SessionPtr s) {
  drop(next_);
  next_ = std::move(s);
}

bool Keypairs::confirm(const SessionPtr& s) {
  if (!s || s != next_) return false;
  SessionPtr confirmed = std::move(next_);
  next_.reset();
  rotateIn(std::move(confirmed));
  return true;
}

void Keypairs::clear() {
  drop(previous_);
  drop(current_);
  drop(next_);
}

}  // namespace wireguard
