// The test program doubles as the child process of the tests: started with
// "--child=<role>", it plays that role instead of running the tests.
#pragma once

#include <string>
#include <vector>

namespace rix::testing {

// Runs the role named by argv[1]; returns the process's exit status.
int RunChild(int argc, char** argv);

// argv that starts this program in `role` with `args`.
std::vector<std::string> ChildArgv(const std::string& role, const std::vector<std::string>& args);

}  // namespace rix::testing
