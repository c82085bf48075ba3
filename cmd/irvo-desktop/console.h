// Text output to a Windows console. A console shows the program's UTF-8
// text correctly only when it is handed over as UTF-16 (WriteConsoleW):
// bytes written to it are read in the console's code page, which is rarely
// UTF-8, so "®" would appear as two wrong characters. A file or pipe gets
// the UTF-8 bytes unchanged.
#pragma once

#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>

namespace cmd {

// True when the handle is a console screen buffer.
bool isConsole(void* handle);

// A stream buffer that writes UTF-8 text to a console handle as UTF-16.
// A character split across writes is held back until it is complete;
// bytes that are not UTF-8 show as the replacement character.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(void* console) : console_(console) {}
  ConsoleBuf(const ConsoleBuf&) = delete;
  ConsoleBuf& operator=(const ConsoleBuf&) = delete;
  ~ConsoleBuf() override;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool writeComplete();

  void* console_;
  std::string pending_;
};

// For as long as it lives, each of the two streams whose standard handle
// (output, error) is a console writes through a ConsoleBuf; a stream that
// goes to a file or pipe is left as it is.
class ConsoleOutput {
 public:
  ConsoleOutput(std::ostream& out, std::ostream& err);
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;
  ~ConsoleOutput();

 private:
  struct Slot {
    std::ostream* stream = nullptr;
    std::streambuf* saved = nullptr;
    std::unique_ptr<ConsoleBuf> buf;
  };
  static Slot attach(std::ostream& s, void* handle);
  static void detach(Slot& slot);

  Slot out_;
  Slot err_;
};

}  // namespace cmd
