#include "rig.h"
namespace board_test {
namespace {
TEST(Bridge, Placeholder) {}
}
}
