#include "net/read_buffer.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace tarvex {
namespace {

void put(ReadBuffer& b, std::string_view bytes) {
    ASSERT_GE(b.space_size(), bytes.size());
    std::memcpy(b.space(), bytes.data(), bytes.size());
    b.commit(bytes.size());
}

// The unprocessed bytes survive every move of the storage, and the free space afterwards is
// what the owner's room-making relies on.
TEST(ReadBuffer, MovesKeepTheUnprocessedBytes) {
    ReadBuffer b(8);
    put(b, "abcdefgh");
    EXPECT_EQ(b.space_size(), 0U);
    b.consume(3);
    EXPECT_EQ(b.data(), "defgh");

    b.compact();
    EXPECT_EQ(b.data(), "defgh");
    EXPECT_EQ(b.space_size(), 3U);
    put(b, "ijk");
    EXPECT_EQ(b.data(), "defghijk");

    b.consume(2);
    b.reallocate(16); // from an offset: the live bytes land at the front of the new storage
    EXPECT_EQ(b.capacity(), 16U);
    EXPECT_EQ(b.data(), "fghijk");
    EXPECT_EQ(b.space_size(), 10U);

    b.consume(6);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.space_size(), 10U); // consuming alone moves nothing
    b.clear();
    EXPECT_EQ(b.space_size(), 16U);
}

TEST(ReadBuffer, StorageCanBeHandedOutAndTakenBack) {
    ReadBuffer b;
    EXPECT_FALSE(b.has_storage());
    EXPECT_EQ(b.capacity(), 0U);

    b.adopt(std::make_unique<char[]>(4), 4);
    put(b, "wxyz");
    b.consume(4);
    const char* const at = b.space() - 4;
    auto storage = b.release();
    EXPECT_EQ(storage.get(), at); // the same block, for the owner's spares
    EXPECT_FALSE(b.has_storage());
    EXPECT_EQ(b.size(), 0U);
    EXPECT_EQ(b.space_size(), 0U);

    b.adopt(std::move(storage), 4);
    EXPECT_EQ(b.space_size(), 4U);
    EXPECT_TRUE(b.empty());
}

} // namespace
} // namespace tarvex
