#include "httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/rawclient.h"

namespace {

using namespace std::chrono_literals;
using testhttp::Client;
using testhttp::request;
using testhttp::Response;
using testhttp::roundTrip;

// What a handler running on a server thread reports to the test thread.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  std::vector<std::string> events;

  void note(const std::string& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
    cv.notify_all();
  }
  void enter() {
    std::lock_guard lk(mu);
    ++entered;
    cv.notify_all();
  }
  bool waitEntered(int n, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return entered >= n; });
  }
  bool waitEvent(const std::string& e, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  // Blocks a handler until the test lets it go (bounded).
  bool waitRelease(std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return release; });
  }
  void letGo() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = httpserver::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text;
    listener_ = std::move(*l);
    addr_ = listener_->addr();

    router_.handle("/text", [](httpserver::ResponseWriter& w, httpserver::Request& r) {
      w.header().set("Content-Type", "text/plain");
      w.write("path=" + r.path() + " method=" + r.method());
    });
    router_.handle("/echo-header", [](httpserver::ResponseWriter& w, httpserver::Request& r) {
      w.write(r.header().get("x-TeSt-Value") + "|" + r.remoteAddr());
    });
    router_.handle(
        "/body",
        [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
          auto b = r.readBody(limit_);
          if (!b) {
            httpserver::Error(w, "read", 400);
            return;
          }
          w.write("[" + *b + "]");
        },
        limit_);
    router_.handle("/ignore-body", [](httpserver::ResponseWriter& w, httpserver::Request&) { w.write("ignored"); });
    router_.handle(
        "/wait-ctx",
        [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
          if (r.method() == "POST") (void)r.readBody(1024);
          signals_.enter();
          bool ended = r.context().waitFor(10s);
          signals_.note(ended ? "ended: " + r.context().err()->text : "still live");
          w.write("waited");
        },
        1024);
    router_.handle("/block", [this](httpserver::ResponseWriter& w, httpserver::Request&) {
      signals_.enter();
      w.write(signals_.waitRelease() ? "released" : "timeout");
    });
    router_.handle("/throw", [](httpserver::ResponseWriter&, httpserver::Request&) {
      throw std::runtime_error("handler fault");
    });
    router_.handle("/short-wait", [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      w.write(r.context().waitFor(300ms) ? "ended" : "live");
      signals_.note("done");
    });
    router_.handle("/inject", [](httpserver::ResponseWriter& w, httpserver::Request&) {
      w.header().set("X-Value", "a\r\nSet-Cookie: evil");
      w.header().set("Bad Name", "x");
      w.header().set("Content-Length", "999");
      w.write("ok");
    });
    router_.handle("/late", [](httpserver::ResponseWriter& w, httpserver::Request&) {
      w.header().set("X-Early", "1");
      w.writeHeader(202);
      w.writeHeader(500);
      w.header().set("X-Late", "1");
      w.write("body");
    });
    router_.handle("/big", [](httpserver::ResponseWriter& w, httpserver::Request&) {
      // Far more than the system's socket buffers hold between the two ends.
      w.write(std::string(16 << 20, 'b'));
    });
    router_.handle("/nocontent", [](httpserver::ResponseWriter& w, httpserver::Request&) {
      w.writeHeader(204);
      w.write("dropped");
    });

    serving_ = std::async(std::launch::async, [this] { return httpserver::Serve(*listener_, router_, limits_); });
  }

  void TearDown() override {
    signals_.letGo();
    if (listener_) listener_->close();
    if (serving_.valid()) {
      ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready) << "Serve did not return after close";
      // A listener closed before Serve got to it is refused, not served.
      auto served = serving_.get();
      if (!served) {
        EXPECT_EQ(served.error().text, "http: listener is closed");
      }
    }
  }

  std::unique_ptr<httpserver::Listener> listener_;
  std::string addr_;
  httpserver::Router router_;
  std::future<base::Result<void>> serving_;
  Signals signals_;
  std::size_t limit_ = 8;
  httpserver::Limits limits_;
};

// The same routes with small limits and short deadlines, so that what
// hostile or slow callers can hold is seen quickly.
class LimitedServerTest : public ServerTest {
 protected:
  LimitedServerTest() {
    limits_.maxConnections = 8;
    limits_.workers = 2;
    limits_.headerTimeout = 400ms;
    limits_.idleTimeout = 400ms;
    limits_.ioTimeout = 400ms;
  }
};

// A GET of target and the answer it gets.
struct TargetCase {
  std::string target;
  int status;
  std::string body;
};

// Threads of this process, where the system tells; -1 elsewhere.
int threadCount() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
#endif
  return -1;
}

TEST_F(ServerTest, ListenerReportsLoopbackAddressWithChosenPort) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(addr_, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << addr_;
  EXPECT_NE(std::stoi(m[1]), 0);
}

TEST(ListenTest, RefusesAddressesThatAreNotIPLiteralsWithAPort) {
  for (const char* bad : {"localhost:0", "127.0.0.1", "127.0.0.1:99999", "127.0.0.1:http", "1.2.3:0"}) {
    auto l = httpserver::Listener::Listen(bad);
    EXPECT_FALSE(l) << bad;
    if (!l) {
      EXPECT_EQ(l.error().text.rfind(std::string("listen tcp ") + bad + ": ", 0), 0u) << l.error().text;
    }
  }
}

TEST(ListenTest, SecondListenerOnTheSamePortFails) {
  auto a = httpserver::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto b = httpserver::Listener::Listen((*a)->addr());
  EXPECT_FALSE(b);
}

TEST_F(ServerTest, RoutesOnTheExactDecodedPath) {
  const std::vector<TargetCase> cases = {
      {"/text", 200, "path=/text method=GET"},
      {"/text?x=1&y=/z", 200, "path=/text method=GET"},
      {"/%74ext", 200, "path=/text method=GET"},
      {"http://127.0.0.1/text", 200, "path=/text method=GET"},
      {"/text/", 404, "404 page not found\n"},
      {"/Text", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/text/extra", 404, "404 page not found\n"},
      {"//text", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(addr_, request("GET", c.target));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
}

TEST_F(ServerTest, NotFoundAnswerHasTheStandardHeaders) {
  auto r = roundTrip(addr_, request("GET", "/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->header("Content-Length"), "19");
  ASSERT_TRUE(r->header("Date"));
  EXPECT_TRUE(std::regex_match(*r->header("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << *r->header("Date");
  EXPECT_FALSE(r->header("Connection"));
}

TEST_F(ServerTest, HeadersAreFoundWithoutRegardToCaseAndPeerAddressIsKnown) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("GET", "/echo-header", {"X-TEST-VALUE: abc  "})));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc|127.0.0.1:" + std::to_string(c->localPort()));
}

TEST_F(ServerTest, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->send(request("GET", "/text")));
    auto r = c->read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "path=/text method=GET");
  }
  // Two requests in one write are answered in order.
  ASSERT_TRUE(c->send(request("GET", "/nope") + request("GET", "/text")));
  auto first = c->read();
  auto second = c->read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(second->status, 200);
  EXPECT_FALSE(c->closedByServer(100ms));
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  struct Case {
    std::string name;
    std::string raw;
    std::optional<std::string> connectionHeader;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"1.1 close", request("GET", "/text", {"Connection: close"}), "close", true},
      {"1.0 default", "GET /text HTTP/1.0\r\n\r\n", std::nullopt, true},
      {"1.0 keep-alive", "GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const auto& c : cases) {
    auto cl = Client::connect(addr_);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->send(c.raw));
    auto r = cl->read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->header("Connection"), c.connectionHeader) << c.name;
    EXPECT_EQ(cl->closedByServer(c.closes ? 10000ms : 100ms), c.closes) << c.name;
  }
}

TEST_F(ServerTest, HeadAnswerHasLengthButNoBody) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("HEAD", "/nothing")));
  auto r = c->read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("Content-Length"), "19");
  // The next answer follows directly: no body bytes were sent.
  ASSERT_TRUE(c->send(request("GET", "/text")));
  auto next = c->read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "path=/text method=GET");
}

TEST_F(ServerTest, BodyIsReadThroughTheHandlersLimit) {
  struct Case {
    std::string name;
    std::string raw;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"short", request("POST", "/body", {}, "abc"), "[abc]"},
      {"exact", request("POST", "/body", {}, "12345678"), "[12345678]"},
      {"cut", request("POST", "/body", {}, "0123456789abcdef"), "[01234567]"},
      {"none", request("POST", "/body"), "[]"},
      {"chunked cut", request("POST", "/body", {"Transfer-Encoding: chunked"}) + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "[hello wo]"},
  };
  for (const auto& c : cases) {
    auto cl = Client::connect(addr_);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->send(c.raw));
    auto r = cl->read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // The unread rest was dropped: the connection still works.
    ASSERT_TRUE(cl->send(request("GET", "/text"))) << c.name;
    auto next = cl->read();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->body, "path=/text method=GET") << c.name;
  }
}

TEST_F(ServerTest, LargeUnreadBodyClosesTheConnectionInsteadOfReadingIt) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  // Announce a big body and send only its start: the server must answer
  // without waiting for the rest.
  ASSERT_TRUE(c->send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nstart"));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c->closedByServer());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto cont = c->read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c->send("wxyz"));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[wxyz]");

  auto d = Client::connect(addr_);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->send("POST /ignore-body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto r2 = d->read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->header("Connection"), "close");
}

TEST_F(ServerTest, RequestContextEndsWhenTheCallerDisconnects) {
  struct Case {
    std::string name;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"without body", request("GET", "/wait-ctx")},
      {"with body read", request("POST", "/wait-ctx", {}, R"({"a":1})")},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(signals_.mu);
      signals_.entered = 0;
      signals_.events.clear();
    }
    auto cl = Client::connect(addr_);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->send(c.raw));
    ASSERT_TRUE(signals_.waitEntered(1)) << c.name;
    cl->close();
    EXPECT_TRUE(signals_.waitEvent("ended: context canceled")) << c.name;
  }
}

TEST_F(ServerTest, CallerThatEndsItsSideAfterTheRequestGetsTheAnswerAndTheClose) {
  const std::vector<TargetCase> cases = {
      {"/nothing", 404, "404 page not found\n"},
      // The end is seen while the handler runs: it counts as the caller
      // going away.
      {"/short-wait", 200, "ended"},
  };
  for (const auto& c : cases) {
    auto cl = Client::connect(addr_);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->send(request("GET", c.target)));
    cl->shutdownSend();
    auto r = cl->read();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    // Closed at once, not at the end of the keep-alive wait.
    EXPECT_TRUE(cl->closedByServer(5s)) << c.target;
  }
}

TEST_F(ServerTest, RequestContextStaysLiveWhileTheCallerWaits) {
  auto r = roundTrip(addr_, request("GET", "/short-wait"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "live");
}

TEST_F(ServerTest, ConnectionsAreServedConcurrently) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Client::connect(addr_));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(clients.back()->send(request("GET", "/block")));
  }
  // All handlers are inside at the same time, so each has its own thread.
  ASSERT_TRUE(signals_.waitEntered(kClients));
  // Meanwhile another connection is still answered.
  auto other = roundTrip(addr_, request("GET", "/text"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  signals_.letGo();
  for (auto& c : clients) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheServerGoesOn) {
  struct Case {
    std::string name;
    std::string raw;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"garbage line", "garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"field without colon", "GET /text HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET text HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host", "GET /text HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET /text HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET /text HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET /text HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1200 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto cl = Client::connect(addr_);
    ASSERT_TRUE(cl);
    (void)cl->send(c.raw);  // the server may stop reading a huge header early
    auto r = cl->read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->statusLine, c.status) << c.name;
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    EXPECT_TRUE(cl->closedByServer()) << c.name;
  }
  auto ok = roundTrip(addr_, request("GET", "/text"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, BrokenChunkedBodyFailsTheReadAndClosesTheConnection) {
  limit_ = 100;
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("POST", "/body", {"Transfer-Encoding: chunked"}) + "zz\r\nhello\r\n"));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "read\n");
  EXPECT_TRUE(c->closedByServer());
}

TEST_F(ServerTest, ThrowingHandlerLosesOnlyItsConnection) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("GET", "/throw")));
  EXPECT_TRUE(c->closedByServer());
  auto ok = roundTrip(addr_, request("GET", "/text"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, AnswerHeadersCannotBreakTheFraming) {
  auto r = roundTrip(addr_, request("GET", "/inject"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Value"), "a  Set-Cookie: evil");
  EXPECT_FALSE(r->header("Set-Cookie"));
  EXPECT_FALSE(r->header("Bad Name"));
  EXPECT_EQ(r->count("Content-Length"), 1u);
  EXPECT_EQ(r->header("Content-Length"), "2");
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, HeaderChangesAfterTheStatusDoNotCount) {
  auto r = roundTrip(addr_, request("GET", "/late"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 202 Accepted");
  EXPECT_EQ(r->header("X-Early"), "1");
  EXPECT_FALSE(r->header("X-Late"));
  auto n = roundTrip(addr_, request("GET", "/nocontent"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 204);
  EXPECT_FALSE(n->header("Content-Length"));
}

TEST_F(ServerTest, CloseEndsServeAndItsConnections) {
  // One idle keep-alive connection and one request in progress.
  auto idle = Client::connect(addr_);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send(request("GET", "/text")));
  ASSERT_TRUE(idle->read());
  auto busy = Client::connect(addr_);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->send(request("GET", "/wait-ctx")));
  ASSERT_TRUE(signals_.waitEntered(1));

  listener_->close();
  ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(serving_.get());

  EXPECT_TRUE(idle->closedByServer());
  // The request in progress saw its context end and was still answered.
  EXPECT_TRUE(signals_.waitEvent("ended: context canceled"));
  auto r = busy->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "waited");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy->closedByServer());
  EXPECT_FALSE(roundTrip(addr_, request("GET", "/text")));
}

TEST_F(LimitedServerTest, SlowAndSilentCallersAreClosedAtTheirDeadline) {
  struct Case {
    std::string name;
    std::string first;  // a whole request whose answer is read first
    std::string then;   // what the caller sends before going silent
    int status;         // of the answer that comes before the close, 0 for none
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", "", 0},
      {"half a header", "", "GET /text HTTP/1.1\r\nHo", 0},
      {"kept alive, then silent", request("GET", "/text"), "", 0},
      {"kept alive, then half a header", request("GET", "/text"), "GET /te", 0},
      {"body promised, never sent", "", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", 400},
  };
  for (const auto& c : cases) {
    auto cl = Client::connect(addr_);
    ASSERT_TRUE(cl) << c.name;
    if (!c.first.empty()) {
      ASSERT_TRUE(cl->send(c.first)) << c.name;
      auto r = cl->read();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, 200) << c.name;
    }
    if (!c.then.empty()) {
      ASSERT_TRUE(cl->send(c.then)) << c.name;
    }
    if (c.status != 0) {
      auto r = cl->read();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name;
    }
    EXPECT_TRUE(cl->closedByServer()) << c.name;
  }
}

TEST_F(LimitedServerTest, CallerThatNeverReadsTheAnswerIsClosedAtTheWriteDeadline) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("GET", "/big")));
  // Not reading for a while: the answer cannot be sent whole in time.
  std::this_thread::sleep_for(4 * limits_.ioTimeout);
  EXPECT_FALSE(c->read()) << "the answer was finished after its deadline";
  // The server goes on.
  auto ok = roundTrip(addr_, request("GET", "/text"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(LimitedServerTest, HeaderCapFitsTheAPIAndIsAnsweredWith431) {
  struct Case {
    std::size_t fieldBytes;
    std::string status;
  };
  const Case cases[] = {
      {6000, "HTTP/1.1 200 OK"},
      {9000, "HTTP/1.1 431 Request Header Fields Too Large"},
      {2 << 20, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto cl = Client::connect(addr_);
    ASSERT_TRUE(cl);
    (void)cl->send(request("GET", "/text", {"X-Big: " + std::string(c.fieldBytes, 'a')}));
    auto r = cl->read();
    ASSERT_TRUE(r) << c.fieldBytes;
    EXPECT_EQ(r->statusLine, c.status) << c.fieldBytes;
  }
}

TEST_F(LimitedServerTest, StalledConnectionsCostNoThreadAndCannotShutOutAWholeRequest) {
  auto warm = roundTrip(addr_, request("GET", "/text"));
  ASSERT_TRUE(warm);
  const int threadsBefore = threadCount();

  // Four times the cap in callers that send half a header and wait.
  std::vector<std::unique_ptr<Client>> stalled;
  for (std::size_t i = 0; i < 4 * limits_.maxConnections; ++i) {
    stalled.push_back(Client::connect(addr_));
    ASSERT_TRUE(stalled.back());
    ASSERT_TRUE(stalled.back()->send("GET /text HTTP/1.1\r\nHost: x\r\nX-Half: "));
  }
  // A caller that sends its request whole is still answered, again and
  // again, while the stalled ones are all there.
  for (int i = 0; i < 3; ++i) {
    auto r = roundTrip(addr_, request("GET", "/text"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  // The longest-waiting ones made room.
  EXPECT_TRUE(stalled.front()->closedByServer(2s));
  if (threadsBefore > 0) {
    EXPECT_EQ(threadCount(), threadsBefore) << "a waiting connection must not hold a thread";
  }
}

TEST(ServeTest, ClosedListenerIsNotServed) {
  auto l = httpserver::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  (*l)->close();
  (*l)->close();
  EXPECT_FALSE(httpserver::Serve(**l, httpserver::Router()));
}

TEST(HeaderTest, NamesAreCanonicalAndCaseInsensitive) {
  httpserver::Header h;
  h.add("content-type", "a");
  h.add("X-MULTI-word", "1");
  h.add("x-multi-word", "2");
  EXPECT_EQ(h.fields()[0].first, "Content-Type");
  EXPECT_EQ(h.fields()[1].first, "X-Multi-Word");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.values("x-multi-WORD"), (std::vector<std::string>{"1", "2"}));
  h.set("X-Multi-Word", "3");
  EXPECT_EQ(h.values("x-multi-word"), (std::vector<std::string>{"3"}));
  h.del("content-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_EQ(httpserver::canonicalHeaderName("bad name"), "bad name");
}

}  // namespace
