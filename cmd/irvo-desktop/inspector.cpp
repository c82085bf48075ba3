#include "inspector.h"

namespace cmd {

base::Result<tor::Availability> torInspector::Inspect(const base::Context& ctx) {
  return tor::Inspect(ctx, socks, "127.0.0.1:9040", "127.0.0.1:5353");
}

}  // namespace cmd
