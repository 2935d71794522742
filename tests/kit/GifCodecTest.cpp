#include <gtest/gtest.h>
TEST(GifCodec, Builds) {}
