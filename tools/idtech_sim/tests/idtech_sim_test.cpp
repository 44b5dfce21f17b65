#include "idtech_sim.h"
#include <gtest/gtest.h>
TEST(IdtechSim, Placeholder) {}
