#pragma once
// Temporary directory trees for the file-search suites.
#include "base/testing/temp_tree.hpp"

namespace vorn::search::testing {

using base::testing::ScopedEnv;
using base::testing::TempTree;

}  // namespace vorn::search::testing
