#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "Http/Base/Async/HttpRequest.h"
#include "Http/Base/RequestId.h"

namespace Http {

// The id after `last`: wraps from the largest positive id through the
// negatives (two's complement, without signed overflow) and skips 0.
RequestId NextRequestId(RequestId last);

namespace Base {

// A service's live requests, from the call that makes one until it is
// handed back or dropped: it owns them, gives out their ids, and keeps
// each in the list of its state, ordered by when it was added (a queued
// request's arrival, a download's start). Move is the one way a listed
// request changes state, so that its list and its state never disagree;
// and since a list is ordered by start and not by arrival in it, the
// finished downloads come out in the order they started, however their
// transfers ended.
//
// Used under the owning service's lock: the book has no lock of its own.
// Only Add allocates. Move and Take relink or unlink nodes made by Add,
// so a download's thread, once started, needs no memory to report its
// end, and a cancel or a hand-off cannot fail. Finding by id costs O(1)
// expected; a move, a take and reading a list's first cost O(log n) at
// most.
class RequestBook {
public:
    RequestBook() = default;
    RequestBook(const RequestBook&) = delete;
    RequestBook& operator=(const RequestBook&) = delete;

    // Lists `request`, which is Pending, under the next free id, which it
    // is given and which is returned. Ids count from 1 and wrap from the
    // largest through the negatives, skipping 0; after 2^32 ids an old
    // request may still be listed, keeps its id, and the new one takes the
    // next id free. Each listed id passed over costs a look-up, and is
    // passed over at most once in 2^32 ids given out. Throws
    // std::bad_alloc with the book as it was and `request` still the
    // caller's: it is moved from only once listed.
    RequestId Add(std::unique_ptr<HttpRequest>&& request);
    // Undoes the Add that listed `request`, which must be the latest: takes
    // it back and gives its id back too, for a start that failed after the
    // request had to be listed.
    std::unique_ptr<HttpRequest> Withdraw(HttpRequest& request);

    // The listed request with `id`, or null.
    HttpRequest* Find(RequestId id) const;
    // The first added of those in `state`, or null.
    HttpRequest* First(RequestState state) const;

    // Sets a listed request's state (HttpRequest::SetState, which checks
    // the move) and relinks it in the list of its new state.
    void Move(HttpRequest& request, RequestState next);
    // Unlinks a listed request and forgets its id, which a later Add may
    // give out again after a wrap; the caller then owns the request.
    std::unique_ptr<HttpRequest> Take(HttpRequest& request);
    // Take of First(state); null when no request is in `state`.
    std::unique_ptr<HttpRequest> TakeFirst(RequestState state);

    // Exchanges the two books' requests and ids, allocating nothing: a
    // service empties its book under its lock, and destroys what was in it
    // once the lock is released.
    void Swap(RequestBook& other) noexcept;

    // The next Add gives out the first free id after `value`.
    void SetIdCounterForTesting(RequestId value) { lastId = value; }

private:
    // A state's requests by start number; nodes move between the lists
    // by extract and insert, which neither allocates nor throws.
    using List = std::map<std::uint64_t, std::unique_ptr<HttpRequest>>;
    // Every listed request's node, kept up to date by Move.
    using Index = std::unordered_map<RequestId, List::iterator>;

    List& ListOf(RequestState state);
    const List& ListOf(RequestState state) const;
    // A listed request's index entry; stops, where states are checked,
    // when the request is not listed here.
    Index::iterator Entry(const HttpRequest& request);

    std::array<List, 4> lists;
    Index byId;
    std::uint64_t startCounter = 0;
    RequestId lastId = 0;
    RequestId lastIdBeforeAdd = 0;  // for Withdraw
};

}  // namespace Base
}  // namespace Http
