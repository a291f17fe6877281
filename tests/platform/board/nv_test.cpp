#include "rig.h"
namespace board_test {
namespace {
TEST(nv, Placeholder) {}
}
}
