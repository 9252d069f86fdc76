// main() for programs that create a virtual-board testbed in their own process.
// libusb must reach the emulated device nodes through umockdev's preload
// library, which has to be loaded before anything else. When it is missing,
// the program starts itself again with the library first in LD_PRELOAD, so
// ctest, test discovery and direct runs all work the same way.
#include "corvida_sim/preload.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    corvida::sim::ensure_preload(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
