// The worker's idle list: the list itself in made-up time, and the worker's one timer that
// lets its entries go.
#include "harness.hpp"
#include "worker/idle_list.hpp"

#include <atomic>
#include <vector>

namespace {

using tarvex::server::IdleLink;
using tarvex::server::IdleList;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point T0{}; // made-up time: only the order of the deadlines matters

struct Entry : IdleLink {
    int id = 0;
};

std::vector<int> drain(IdleList& list, Clock::time_point now) {
    std::vector<int> out;
    while (IdleLink* l = list.pop_due(now)) {
        out.push_back(static_cast<Entry*>(l)->id);
    }
    return out;
}

TEST(IdleList, LetsEntriesGoInDeadlineOrderAndNoneBeforeItsDeadline) {
    struct Case {
        const char* name;
        std::vector<int> offsets; // deadline of entry i, in seconds after T0, in joining order
        int now;
        std::vector<int> due;
    };
    const std::vector<Case> cases = {
        {"joined in order", {5, 6, 7}, 6, {0, 1}},
        {"equal deadlines keep their joining order", {5, 5, 5}, 5, {0, 1, 2}},
        // A clock read earlier can give a later joiner an earlier deadline: it goes before.
        {"a later joiner with an earlier deadline", {5, 7, 6}, 6, {0, 2}},
        {"an earliest deadline joins at the front", {5, 6, 4}, 4, {2}},
        {"nothing due", {5, 6}, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleList list;
        std::vector<Entry> entries(c.offsets.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].id = static_cast<int>(i);
            list.push(entries[i], T0 + std::chrono::seconds(c.offsets[i]));
        }
        EXPECT_EQ(drain(list, T0 + std::chrono::seconds(c.now)), c.due);
        EXPECT_EQ(list.size(), entries.size() - c.due.size());
        // What is left goes later, still in order.
        const auto rest = drain(list, T0 + 100s);
        EXPECT_EQ(rest.size(), entries.size() - c.due.size());
        for (std::size_t i = 1; i < rest.size(); ++i) {
            EXPECT_LE(entries[rest[i - 1]].idle_deadline(), entries[rest[i]].idle_deadline());
        }
        EXPECT_TRUE(list.empty());
    }
}

TEST(IdleList, EntriesTakenOutFromAnyPlaceNeverComeDueAndCanJoinAgain) {
    for (int taken : {0, 1, 2}) {
        SCOPED_TRACE(taken);
        IdleList list;
        Entry e[3];
        for (int i = 0; i < 3; ++i) {
            e[i].id = i;
            list.push(e[i], T0 + std::chrono::seconds(5 + i));
        }
        list.remove(e[taken]);
        list.remove(e[taken]); // a second removal changes nothing
        EXPECT_FALSE(list.contains(e[taken]));
        std::vector<int> others;
        for (int i = 0; i < 3; ++i) {
            if (i != taken) {
                others.push_back(i);
                EXPECT_TRUE(list.contains(e[i]));
            }
        }
        // Joins again behind the others, with its new deadline.
        list.push(e[taken], T0 + 10s);
        EXPECT_EQ(list.front_deadline(), T0 + std::chrono::seconds(taken == 0 ? 6 : 5));
        others.push_back(taken);
        EXPECT_EQ(drain(list, T0 + 10s), others);
        EXPECT_TRUE(list.empty());
    }
}

// ---- the worker's timer, in simulated time -----------------------------------------------

// A connection without a socket that records when (in simulated time) the worker let it go.
class Probe final : public tarvex::server::ConnectionBase {
  public:
    void abort() noexcept override {}
    void idle_expired() noexcept override { expired_at.store(tarvex::Clock::now()); }
    std::atomic<Clock::time_point> expired_at{Clock::time_point{}};
    [[nodiscard]] bool expired() const { return expired_at.load() != Clock::time_point{}; }
};

class WorkerIdle : public ::testing::Test {
  protected:
    WorkerIdle()
        : harness_(tarvex::test::not_found_app,
                   [](tarvex::server::Worker&, tarvex::server::TcpSocket) {}) {}

    ~WorkerIdle() override {
        harness_.on_worker([&](tarvex::server::Worker& w) {
            for (auto& p : probes_) {
                w.unpark(p);
            }
        });
    }

    // Parks probe i at `start + offsets[i]` and returns `start`.
    Clock::time_point park(std::initializer_list<Clock::duration> offsets) {
        return harness_.on_worker([&](tarvex::server::Worker& w) {
            const auto start = tarvex::Clock::now();
            std::size_t i = 0;
            for (const auto d : offsets) {
                w.park(probes_[i++], start + d);
            }
            return start;
        });
    }

    // Waits for probe i to go; the worker sees the time the test set within a millisecond.
    bool goes(std::size_t i) {
        return tarvex::test::eventually([&] { return probes_[i].expired(); }, 10s);
    }

    tarvex::test::WorkerHarness harness_;
    tarvex::WorkerClock& time_ = harness_.simulated_time();
    Probe probes_[3];
};

TEST_F(WorkerIdle, EachEntryGoesAtItsDeadlineInOrder) {
    const auto start = park({1s, 2s, 3s});
    for (std::size_t i = 0; i < 3; ++i) {
        time_.advance(1s);
        ASSERT_TRUE(goes(i)) << i;
        EXPECT_EQ(probes_[i].expired_at.load(), start + (i + 1) * 1s) << i;
        // The worker looked at the time that let this one go: the later ones were not due.
        for (std::size_t later = i + 1; later < 3; ++later) {
            EXPECT_FALSE(probes_[later].expired()) << later;
        }
    }
}

TEST_F(WorkerIdle, AnEntryThatLeftNeverGoesAndTheNextStillDoes) {
    // The timer was set for the entry that leaves: it fires for nothing, then is set for the
    // next.
    const auto start = park({1s, 2s});
    harness_.on_worker([&](tarvex::server::Worker& w) { w.unpark(probes_[0]); });
    time_.advance(1s);
    time_.advance(1s);
    ASSERT_TRUE(goes(1));
    EXPECT_EQ(probes_[1].expired_at.load(), start + 2s);
    EXPECT_FALSE(probes_[0].expired()); // not in the list: nothing could let it go since
}

TEST_F(WorkerIdle, AnEarlierNewHeadMovesTheTimerForward) {
    const auto start = park({60s, 1s}); // the timer is set for a minute, then for a second
    time_.advance(1s);
    // Let go at its own deadline, long before the first entry's: the timer moved forward.
    ASSERT_TRUE(goes(1));
    EXPECT_EQ(probes_[1].expired_at.load(), start + 1s);
    EXPECT_FALSE(probes_[0].expired());
}

} // namespace
