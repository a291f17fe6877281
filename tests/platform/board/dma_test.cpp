#include "rig.h"
namespace board_test {
namespace {
TEST(dma, Placeholder) {}
}
}
