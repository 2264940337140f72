#include "http/header.hpp"

#include <gtest/gtest.h>

namespace tarvex::http {
namespace {

// Drains this thread's spares, so each test starts from none.
void drain_spares() {
    for (int i = 0; i < 100; ++i) {
        (void)reuse_header_list(0);
    }
}

TEST(HeaderListReuse, RecycledListComesBackWithItsStringsRoom) {
    drain_spares();
    HeaderList list{{"date", "Thu, 17 Dec 2026 10:10:11 GMT"}, {"server", "upstream"}};
    const char* date_storage = list[0].value.data();
    recycle_header_list(std::move(list));

    HeaderList again = reuse_header_list(3);
    ASSERT_EQ(again.size(), 3u);
    again[0].value.assign("Fri, 18 Dec 2026 10:10:11 GMT");
    EXPECT_EQ(again[0].value.data(), date_storage); // no new allocation for the value
    EXPECT_EQ(again[0].value, "Fri, 18 Dec 2026 10:10:11 GMT");
    // Nothing kept now: a fresh list.
    EXPECT_EQ(reuse_header_list(1).size(), 1u);
}

TEST(HeaderListReuse, LongListsAndLongValuesAreNotKept) {
    drain_spares();
    recycle_header_list(HeaderList(33, Header{"x", "y"}));
    recycle_header_list(HeaderList{{"set-cookie", std::string(4096, 'c')}});
    const HeaderList fresh = reuse_header_list(1);
    EXPECT_TRUE(fresh[0].name.empty());
    EXPECT_TRUE(fresh[0].value.empty());
}

} // namespace
} // namespace tarvex::http
