#include "service.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "app/controller.h"
#include "app/supervisor.h"
#include "controlclient/client.h"
#include "httpclient/url.h"
#include "httpserver/server.h"
#include "inspector.h"
#include "localapi/api.h"
#include "options.h"
#include "sys/routewatch.h"
#include "sys/windows.h"
#include "tray/tray.h"
#include "tunnel/engine.h"

namespace cmd {

namespace {
int fail1(const base::Error& e) {
  std::cerr << e.text << '\n';
  std::cerr.flush();
  return 1;
}

// Lockdown as the option asks, with the control plane's host and port so
// that it stays reachable while the machine is blocked.
sys::LockdownSettings lockdownSettings(const options& o) {
  sys::LockdownSettings s;
  s.on = o.lockdown == "on";
  if (auto u = httpclient::parseURL(o.control)) {
    s.controlHost = u->hostname();
    s.controlPort = !u->port.empty() ? u->port : u->scheme == "http" ? "80" : "443";
  }
  return s;
}

const char kHeldFromEarlierRun[] = "Lockdown from an earlier run blocks all traffic until a mode is chosen.";
const char kHeldWhileStopped[] = "Lockdown blocks all traffic while the service is not running.";
}  // namespace

int run(const std::string& command, const std::vector<std::string>& args) {
  options o = parseOptions(args);
  if (auto e = optionsError(o); !e.empty()) {
    std::cerr << e << '\n';
    std::cerr.flush();
    return 2;
  }

  auto applier = std::make_unique<sys::Windows>(&tunnel::StartTUN, &sys::isElevated, lockdownSettings(o));
  sys::Windows* windows = applier.get();  // owned by the controller below
  auto control = std::make_unique<controlclient::Client>(o.control, o.token);
  control->ConnectTo = [windows](const base::Context& ctx) { return windows->ControlPlaneAddresses(ctx); };
  auto inspector = std::make_unique<torInspector>(o.socks);
  app::Controller controller(std::move(applier), std::move(control), std::move(inspector),
                             o.server.empty() ? std::string("iad-1") : o.server);

  auto server = localapi::Server::New(controller);
  if (!server) return fail1(server.error());
  auto listener = (*server)->Listen();
  if (!listener) return fail1(listener.error());
  // From here on the listener is closed on every way out, last.
  struct CloseListener {
    httpserver::Listener& l;
    ~CloseListener() { l.close(); }
  } closeListener{**listener};

  const std::string addr = (*listener)->addr();
  if (auto w = writeRuntime(addr, (*server)->Token()); !w) return fail1(w.error());
  struct RemoveRuntime {
    ~RemoveRuntime() { platform::removeFile(runtimePath()); }
  };
  std::optional<RemoveRuntime> removeRuntime(std::in_place);

  // Nothing serves yet, so the applier may be asked outside the controller.
  // A set of DNS-block rules that a killed run left short is completed
  // whatever else it left; a failure here leaves it for the next mode.
  (void)windows->CompleteDNSBlocks(base::Context::Background());
  if (windows->LockdownLeftBehind(base::Context::Background())) {
    (void)controller.Hold(base::Context::Background(), kHeldFromEarlierRun);
  } else {
    windows->RemoveVPNBlocks();
  }

  SignalWatch watch;

  // Serving ends when the listener is closed; its result is not used.
  httpserver::Router handler = (*server)->Handler();
  std::thread serving([&] { (void)httpserver::Serve(**listener, handler); });

  // The supervisor stops before the last change, so that nothing it does
  // can come after it. Where the system reports route changes, it looks at
  // the gateway on each report and otherwise only now and then.
  std::atomic<app::Supervisor*> reportTo{nullptr};
  auto routes = sys::WatchRoutes([&reportTo] {
    if (auto* s = reportTo.load()) s->GatewayMayHaveMoved();
  });
  app::SupervisorOptions supervision;
  if (routes) supervision.gatewayEvery = std::chrono::seconds(30);
  app::Supervisor supervisor(controller, supervision);
  reportTo = &supervisor;
  auto supervising = base::Context::WithCancel(watch.context());
  std::thread supervisorThread([&] { supervisor.Run(supervising.ctx); });

  std::cerr << "IRVO Desktop listening on " << addr << '\n';
  std::cerr.flush();

  // The orderly stop, once: after the wait below, or from the tray's window
  // when the session ends (Windows may end the process as soon as that
  // message is answered, so it cannot wait for the wait to return).
  bool stopped = false;
  auto orderlyStop = [&] {
    if (stopped) return;
    stopped = true;
    supervising.cancel();
    supervisorThread.join();
    routes.reset();
    reportTo = nullptr;
    // No change through the API may begin or still run after this, so the
    // machine's last change is this one.
    (*server)->StopChanges();
    if (o.lockdown == "on") {
      (void)controller.Leave(base::Context::Background(), kHeldWhileStopped);
    } else {
      (void)controller.SetMode(base::Context::Background(), "off");
    }
    // Clean-up in order: signal watch, runtime file, listener.
    watch.stop();
    removeRuntime.reset();
    (*listener)->close();
    serving.join();
    // Only now may a console close let the system end the process.
    watch.finish();
  };

  base::Result<void> trayResult;
  if (command == "daemon") {
    watch.context().wait();
  } else {
    trayResult = tray::Run(watch.context(), controller, orderlyStop);
  }
  const bool ended = watch.context().done();
  orderlyStop();

  int code = 0;
  if (!trayResult && !ended) {
    std::cerr << trayResult.error().text << '\n';
    std::cerr.flush();
    code = 1;
  }
  return code;
}

}  // namespace cmd
