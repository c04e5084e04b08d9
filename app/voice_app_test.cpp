// End-to-end tests of spoken requests: the real velmora with fake agents, driven by velmora-device.
#include <gtest/gtest.h>
