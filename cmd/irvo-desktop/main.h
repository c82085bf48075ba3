// The entry: command dispatch and the usage text.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace cmd {

// Process-wide library set-up, once before any other thread runs; reports
// a failure on err.
bool initLibraries(std::ostream& err);

// The usage text, each line ended by a line feed.
std::string usageText();

// Runs the command named by args[0] (the arguments after the program
// name); returns the process exit code: 0 success, 1 failure, 2 usage.
int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace cmd
