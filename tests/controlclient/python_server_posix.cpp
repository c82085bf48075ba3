// Runs testserver.py as a child process in a scratch folder of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "server.h"

extern char** environ;

namespace controlclient::testing {

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

class Python final : public PythonServer {
 public:
  explicit Python(bool tls) : tls_(tls) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("irvo-control-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    std::string log = (dir_ / "server.log").string();
    std::string dir = dir_.string();
    std::vector<std::string> args = {IRVO_PYTHON3, IRVO_TESTSERVER, "--dir", dir};
    if (tls) args.push_back("--tls");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, IRVO_PYTHON3, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start the test server");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir_ / "port")) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("test server ended: " + readAll(dir_ / "server.log"));
      }
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("test server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = readAll(dir_ / "port");
  }

  ~Python() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 250 && !gone; ++i) {
        gone = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url(const std::string& host) const override {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + port_;
  }

  void answer(const Answer& a) override {
    nlohmann::json j = {{"status", a.status}, {"body", a.body}, {"size", a.size}, {"delay_ms", a.delayMs}};
    auto tmp = dir_ / "answer.json.tmp";
    {
      std::ofstream f(tmp, std::ios::binary);
      f << j.dump();
    }
    std::filesystem::rename(tmp, dir_ / "answer.json");
  }

  std::vector<Recorded> requests() const override {
    std::vector<Recorded> out;
    std::istringstream lines(readAll(dir_ / "requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
      // A line being written is not complete yet.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) break;
      Recorded r;
      r.method = j["method"];
      r.path = j["path"];
      for (auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      r.body = unhex(j["body_hex"]);
      out.push_back(std::move(r));
    }
    return out;
  }

  std::string folder() const override { return dir_.string(); }

  std::string urlWith(const std::string& cert, const std::string& host) const override {
    auto ports = nlohmann::json::parse(readAll(dir_ / "ports.json"));
    return "https://" + host + ":" + std::to_string(ports.at(cert).get<int>());
  }

 private:
  bool tls_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace

std::unique_ptr<PythonServer> startPythonServer(bool tls) { return std::make_unique<Python>(tls); }

}  // namespace controlclient::testing
