#include "console.h"

#include <windows.h>

#include <algorithm>
#include <ostream>
#include <string_view>

#include "base/wintext.h"

namespace cmd {

namespace {

// Length of the incomplete UTF-8 sequence at the end of s (0 to 3 bytes),
// so that it can wait for the rest of its bytes.
std::size_t incompleteTail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = 1;
    if ((c & 0xE0) == 0xC0) need = 2;
    else if ((c & 0xF0) == 0xE0) need = 3;
    else if ((c & 0xF8) == 0xF0) need = 4;
    return need > back ? back : 0;
  }
  return 0;
}

bool writeWide(HANDLE h, std::string_view utf8) {
  const std::wstring w = base::widen(utf8);
  std::size_t done = 0;
  while (done < w.size()) {
    // Older consoles refuse very large single writes.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - done, 8192));
    DWORD wrote = 0;
    if (!WriteConsoleW(h, w.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

}  // namespace

bool isConsole(void* handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

ConsoleBuf::~ConsoleBuf() {
  // What is left, even half a character, is shown rather than lost.
  (void)writeWide(static_cast<HANDLE>(console_), pending_);
}

bool ConsoleBuf::writeComplete() {
  const std::size_t n = pending_.size() - incompleteTail(pending_);
  if (n == 0) return true;
  const bool ok = writeWide(static_cast<HANDLE>(console_), std::string_view(pending_).substr(0, n));
  pending_.erase(0, n);
  return ok;
}

ConsoleBuf::int_type ConsoleBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(ch) : ch;
  pending_.push_back(traits_type::to_char_type(ch));
  if (traits_type::to_char_type(ch) == '\n' && !writeComplete()) return traits_type::eof();
  return ch;
}

std::streamsize ConsoleBuf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  if (pending_.find('\n') != std::string::npos && !writeComplete()) return 0;
  return n;
}

int ConsoleBuf::sync() { return writeComplete() ? 0 : -1; }

ConsoleOutput::Slot ConsoleOutput::attach(std::ostream& s, void* handle) {
  Slot slot;
  if (!isConsole(handle)) return slot;
  s.flush();
  slot.stream = &s;
  slot.buf = std::make_unique<ConsoleBuf>(handle);
  slot.saved = s.rdbuf(slot.buf.get());
  return slot;
}

void ConsoleOutput::detach(Slot& slot) {
  if (slot.stream == nullptr) return;
  slot.stream->flush();
  slot.stream->rdbuf(slot.saved);
  slot = Slot{};
}

ConsoleOutput::ConsoleOutput(std::ostream& out, std::ostream& err)
    : out_(attach(out, GetStdHandle(STD_OUTPUT_HANDLE))), err_(attach(err, GetStdHandle(STD_ERROR_HANDLE))) {}

ConsoleOutput::~ConsoleOutput() {
  detach(err_);
  detach(out_);
}

}  // namespace cmd
