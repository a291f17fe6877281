#include "rig.h"
namespace board_test {
namespace {
TEST(nv, Placeholder) {}
}  // namespace
}  // namespace board_test
