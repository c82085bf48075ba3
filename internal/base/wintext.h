// UTF-8 <-> UTF-16 at the Windows system boundary, and system error texts.
// Only for *_windows.cpp files.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);
// The system's message for a Win32 error code, trimmed.
std::string systemErrorText(unsigned long code);

}  // namespace base
