#include <gtest/gtest.h>

#include "quic/endpoint.hpp"

TEST(QuicPlaceholder, Builds) { SUCCEED(); }
