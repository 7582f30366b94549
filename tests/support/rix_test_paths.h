// The build and source trees a test program was built from. Compiled in (one
// object, rix_test_paths.cpp), so that every test binary runs by hand as well
// as under ctest, with or without an environment.
#pragma once

#include <string>

namespace rix_test {

// The top of the build tree ("…/build/default") and of the source tree,
// without a final "/".
std::string BuildDir();
std::string SourceDir();

}  // namespace rix_test
