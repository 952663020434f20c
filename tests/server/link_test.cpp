/*
 * Holds one empty test, which passes whenever the binary starts.
 */
#include <gtest/gtest.h>
TEST(Placeholder, x) {}
