#include <gtest/gtest.h>
TEST(JpegCodec, Placeholder) {}
