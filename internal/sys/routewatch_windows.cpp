/*
 * Passes Windows' notifications of IPv4 route changes on to a callback, for as long as the watch
 * object lives.
 */
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "sys/routewatch.h"

namespace sys {

namespace {

class Watch final : public RouteWatch {
 public:
  explicit Watch(std::function<void()> onChange) : onChange_(std::move(onChange)) {}
  ~Watch() override {
    // Returns only once no callback runs any more.
    if (handle_) CancelMibChangeNotify2(handle_);
  }
  bool start() {
    // The system holds this pointer until the cancel, so the object must not move; FALSE asks for
    // no initial notification.
    return NotifyRouteChange2(AF_INET, &Watch::changed, this, FALSE, &handle_) == NO_ERROR && handle_ != nullptr;
  }

 private:
  // onChange_ must not destroy the watch: the destructor would wait for this very call to end.
  static void WINAPI changed(void* self, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    static_cast<Watch*>(self)->onChange_();
  }
  std::function<void()> onChange_;
  HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<RouteWatch> WatchRoutes(std::function<void()> onChange) {
  auto w = std::make_unique<Watch>(std::move(onChange));
  if (!w->start()) return nullptr;
  return w;
}

}  // namespace sys
