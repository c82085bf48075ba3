// The parts of the server that need no parser: header fields, routing and
// the plain-text error answers.
#include <string>
#include <utility>

#include "base/strings.h"
#include "httpserver/server.h"

namespace httpserver {

namespace {

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out) {
    if (!isTokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Header::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::equalFoldASCII(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::equalFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Header::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonicalHeaderName(name), std::string(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::equalFoldASCII(f.first, name); });
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set earlier would not fit the new body.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

Router::Router() : routes_(std::make_shared<std::map<std::string, Route, std::less<>>>()) {}

void Router::handle(std::string path, Handler h, std::size_t bodyLimit) {
  (*routes_)[std::move(path)] = Route{std::move(h), bodyLimit};
}

std::size_t Router::bodyLimit(std::string_view path) const {
  auto it = routes_->find(path);
  return it == routes_->end() || !it->second.handler ? 0 : it->second.bodyLimit;
}

void Router::operator()(ResponseWriter& w, Request& r) const {
  auto it = routes_->find(r.path());
  if (it == routes_->end() || !it->second.handler) {
    NotFound(w, r);
    return;
  }
  it->second.handler(w, r);
}

}  // namespace httpserver
