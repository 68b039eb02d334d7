// The main of every unit test of the server: the tests run with the hooks
// the server runs with.
#include "wiring.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    wiringSetHooks();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
