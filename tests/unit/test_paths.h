#pragma once
// Where the unit tests find their case files and the programs they launch.
#include <string>

namespace helper::test {

// The folder of the case files (tests/data).
std::string data_dir();
// The folder of the programs and scripts the tests launch (the build's tests/tools).
std::string tools_dir();

}  // namespace helper::test
