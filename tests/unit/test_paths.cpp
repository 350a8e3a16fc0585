// The checkout's paths, compiled into this one small file only: every other object of the unit
// tests is then the same in any clone of the same tree, and a clone elsewhere finds it in the
// compiler cache.
#include "test_paths.h"

namespace helper::test {

std::string data_dir() { return HELPER_TEST_DATA_DIR; }

std::string tools_dir() { return HELPER_TOOLS_DIR; }

}  // namespace helper::test
