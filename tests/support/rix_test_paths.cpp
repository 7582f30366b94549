// The trees come as compile definitions of this file alone, so that the other
// test objects stay the same in every build folder (ccache hits).
#include "rix_test_paths.h"

namespace rix_test {

std::string BuildDir() { return RIX_TEST_TREE_BUILD_DIR; }
std::string SourceDir() { return RIX_TEST_TREE_SOURCE_DIR; }

}  // namespace rix_test
