// The book alone, driven through the moves and takes its two services
// make: no service, lock or thread.
#include "Http/Base/Async/RequestBook.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Http::RequestId;
using Http::RequestState;
using Http::Base::HttpRequest;
using Http::Base::RequestBook;

const RequestState kStates[] = {RequestState::Pending, RequestState::Running, RequestState::Done,
                                RequestState::Cancelled};

const char* Name(RequestState state) {
    static const char* const names[] = {"Pending", "Running", "Done", "Cancelled"};
    return names[static_cast<int>(state)];
}

RequestId AddOne(RequestBook& book) {
    return book.Add(std::make_unique<HttpRequest>("http://127.0.0.1/", nullptr));
}

// Takes everything in `state`, first first: the ids in the list's order.
std::vector<RequestId> Drain(RequestBook& book, RequestState state) {
    std::vector<RequestId> ids;
    while (std::unique_ptr<HttpRequest> taken = book.TakeFirst(state)) {
        EXPECT_EQ(taken->State(), state) << "request " << taken->Id() << " in the wrong list";
        EXPECT_EQ(book.Find(taken->Id()), nullptr) << "request " << taken->Id() << " still found";
        ids.push_back(taken->Id());
    }
    return ids;
}

// A move of request `id` to `next`, or (take) its take.
struct Step {
    RequestId id;
    RequestState next;
    bool take;
};
Step To(RequestId id, RequestState next) { return {id, next, false}; }
Step Taken(RequestId id) { return {id, RequestState::Pending, true}; }

struct MoveCase {
    std::string name;
    int added;  // ids 1 to `added`, in that order
    std::vector<Step> steps;
    std::vector<RequestId> lists[4];  // then each state's list, by RequestState
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }
std::string CaseName(const testing::TestParamInfo<MoveCase>& info) { return info.param.name; }

class RequestBookMoves : public testing::TestWithParam<MoveCase> {};

TEST_P(RequestBookMoves, EachListKeepsStartOrder) {
    const MoveCase& c = GetParam();
    RequestBook book;
    for (RequestId id = 1; id <= c.added; ++id) ASSERT_EQ(AddOne(book), id);
    for (const Step& step : c.steps) {
        HttpRequest* request = book.Find(step.id);
        ASSERT_NE(request, nullptr) << "request " << step.id;
        if (step.take) {
            const std::unique_ptr<HttpRequest> taken = book.Take(*request);
            EXPECT_EQ(taken.get(), request);
            EXPECT_EQ(book.Find(step.id), nullptr) << "request " << step.id;
        } else {
            book.Move(*request, step.next);
            EXPECT_EQ(request->State(), step.next);
            EXPECT_EQ(book.Find(step.id), request);
        }
    }
    for (RequestState state : kStates) {
        EXPECT_EQ(Drain(book, state), c.lists[static_cast<int>(state)]) << Name(state);
    }
}

const RequestState kRunning = RequestState::Running;
const RequestState kDone = RequestState::Done;
const RequestState kCancelled = RequestState::Cancelled;

INSTANTIATE_TEST_SUITE_P(
    RequestBook, RequestBookMoves,
    testing::Values(
        // The worker takes the first pending, performs it and queues it
        // for hand-off, one at a time.
        MoveCase{"QueueRunsAndHandsBackInArrivalOrder",
                 4,
                 {To(1, kRunning), To(1, kDone), To(2, kRunning), To(2, kDone), To(3, kRunning)},
                 {{4}, {3}, {1, 2}, {}}},
        // Downloads all run at once and finish as their transfers end.
        MoveCase{"DownloadsFinishedOutOfOrderStayInStartOrder",
                 5,
                 {To(1, kRunning), To(2, kRunning), To(3, kRunning), To(4, kRunning),
                  To(5, kRunning), To(4, kDone), To(2, kDone), To(5, kDone), To(1, kDone)},
                 {{}, {3}, {1, 2, 4, 5}, {}}},
        // Cancelled while running or while done; taken from either.
        MoveCase{"CancelsAndTakesLeaveTheRestInOrder",
                 5,
                 {To(1, kRunning), To(2, kRunning), To(3, kRunning), To(4, kRunning),
                  To(5, kRunning), To(4, kDone), To(2, kDone), To(4, kCancelled),
                  To(1, kCancelled), Taken(2), Taken(3)},
                 {{}, {5}, {}, {1, 4}}},
        // StopAll: every download cancelled, running or done, in any order.
        MoveCase{"StoppedDownloadsAreCancelledInStartOrder",
                 3,
                 {To(1, kRunning), To(2, kRunning), To(3, kRunning), To(2, kDone),
                  To(3, kCancelled), To(2, kCancelled), To(1, kCancelled)},
                 {{}, {}, {}, {1, 2, 3}}},
        MoveCase{"TakesFromEveryStateEmptyTheBook",
                 4,
                 {To(2, kRunning), To(3, kRunning), To(3, kDone), To(4, kRunning),
                  To(4, kCancelled), Taken(1), Taken(2), Taken(3), Taken(4)},
                 {{}, {}, {}, {}}}),
    CaseName);

// The counter's value that makes `id` the next id, when it is free.
RequestId Before(RequestId id) {
    return static_cast<RequestId>(static_cast<std::uint32_t>(id) - 1u);
}

struct IdCase {
    std::string name;
    std::vector<RequestId> listed;  // added first, each with the counter just before it
    RequestId counter;              // then the counter is set here
    std::vector<RequestId> next;    // and the next Adds give out these
};

void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }
std::string IdCaseName(const testing::TestParamInfo<IdCase>& info) { return info.param.name; }

class RequestBookIds : public testing::TestWithParam<IdCase> {};

TEST_P(RequestBookIds, NextAddsGiveOutTheNextFreeIds) {
    const IdCase& c = GetParam();
    RequestBook book;
    for (RequestId id : c.listed) {
        book.SetIdCounterForTesting(Before(id));
        ASSERT_EQ(AddOne(book), id);
    }
    book.SetIdCounterForTesting(c.counter);
    for (RequestId id : c.next) {
        EXPECT_EQ(AddOne(book), id);
        ASSERT_NE(book.Find(id), nullptr);
        EXPECT_EQ(book.Find(id)->Id(), id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RequestBook, RequestBookIds,
    testing::Values(IdCase{"CountFromOne", {}, 0, {1, 2, 3}},
                    IdCase{"WrapFromTheLargestToTheSmallest", {}, INT_MAX, {INT_MIN, INT_MIN + 1}},
                    IdCase{"SkipZero", {}, -2, {-1, 1, 2}},
                    IdCase{"SkipIdsStillListedAfterAWrap", {1, 2, 4}, -1, {3, 5, 6}},
                    IdCase{"SkipListedIdsOnBothSidesOfZero", {-1, 1}, -2, {2, 3}}),
    IdCaseName);

TEST(RequestBook, TakenIdsAreFreeAgainAndAWithdrawnIdIsGivenOutAgain) {
    RequestBook book;
    for (RequestId id = 1; id <= 3; ++id) ASSERT_EQ(AddOne(book), id);
    HttpRequest* first = book.Find(1);
    HttpRequest* third = book.Find(3);
    book.Take(*book.Find(2));
    EXPECT_EQ(book.Find(2), nullptr);
    EXPECT_EQ(book.Find(1), first);
    EXPECT_EQ(book.Find(3), third);
    // A take leaves the counter where it was; a withdrawal takes it back.
    const RequestId fourth = AddOne(book);
    EXPECT_EQ(fourth, 4);
    EXPECT_EQ(book.Withdraw(*book.Find(fourth))->Id(), fourth);
    EXPECT_EQ(book.Find(fourth), nullptr);
    EXPECT_EQ(AddOne(book), 4);
    // After a wrap the taken id is the first free one.
    book.SetIdCounterForTesting(-1);
    EXPECT_EQ(AddOne(book), 2);
    EXPECT_EQ(AddOne(book), 5);
}

TEST(RequestBook, SwapHandsEveryRequestAndTheIdsOver) {
    RequestBook book;
    for (int i = 0; i < 3; ++i) AddOne(book);
    book.Move(*book.Find(2), RequestState::Running);
    RequestBook emptied;
    emptied.Swap(book);
    for (RequestState state : kStates) EXPECT_EQ(book.First(state), nullptr) << Name(state);
    EXPECT_EQ(book.Find(1), nullptr);
    EXPECT_EQ(AddOne(book), 1);
    EXPECT_EQ(AddOne(emptied), 4);
    EXPECT_EQ(Drain(emptied, RequestState::Pending), (std::vector<RequestId>{1, 3, 4}));
    EXPECT_EQ(Drain(emptied, RequestState::Running), (std::vector<RequestId>{2}));
}

// A service that hands the book a request it does not hold has lost track
// of it, and must stop there.
TEST(RequestBook, MoveOfARequestNotListedAbortsWhereChecked) {
    if (!Http::Base::kRequestStateChecks) GTEST_SKIP() << "a build without state checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RequestBook book;
            AddOne(book);
            HttpRequest stranger("http://127.0.0.1/", nullptr);
            stranger.SetId(1);
            book.Move(stranger, RequestState::Running);
        },
        "not in its service's book");
}

}  // namespace
