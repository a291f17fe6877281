#include "rig.h"
namespace board_test {
namespace {
TEST(stream, Placeholder) {}
}  // namespace
}  // namespace board_test
