#include "Http/Base/Async/RequestBook.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Http {

RequestId NextRequestId(RequestId last) {
    auto next = static_cast<RequestId>(static_cast<std::uint32_t>(last) + 1u);
    if (next == 0) next = 1;
    return next;
}

namespace Base {

// The state machine lives beside the book, whose Move is the way a service
// changes a request's state.
const bool kRequestStateChecks = KIV_CHECK_STATES != 0;

namespace {

bool IsLegalMove(RequestState from, RequestState to) {
    switch (to) {
    case RequestState::Running:
        return from == RequestState::Pending;
    case RequestState::Done:
        return from == RequestState::Running;
    case RequestState::Cancelled:
        return from == RequestState::Running || from == RequestState::Done;
    case RequestState::Pending:
        break;
    }
    return false;
}

}  // namespace

void HttpRequest::SetState(RequestState next) {
    const RequestState from = State();
    if (kRequestStateChecks && !IsLegalMove(from, next)) {
        std::fprintf(stderr, "kivHttp: request %d cannot move from state %d to %d\n",
                     static_cast<int>(id), static_cast<int>(from), static_cast<int>(next));
        std::abort();
    }
    state.store(next, std::memory_order_relaxed);
}

static_assert(static_cast<int>(RequestState::Cancelled) == 3, "one list per state");

RequestBook::List& RequestBook::ListOf(RequestState state) {
    return lists[static_cast<std::size_t>(state)];
}

const RequestBook::List& RequestBook::ListOf(RequestState state) const {
    return lists[static_cast<std::size_t>(state)];
}

RequestBook::Index::iterator RequestBook::Entry(const HttpRequest& request) {
    const Index::iterator entry = byId.find(request.Id());
    // A service that hands the book a request it does not hold has lost
    // track of it: stop there rather than unlink some other node.
    if (kRequestStateChecks && (entry == byId.end() || entry->second->second.get() != &request)) {
        std::fprintf(stderr, "kivHttp: request %d is not in its service's book\n",
                     static_cast<int>(request.Id()));
        std::abort();
    }
    return entry;
}

RequestId RequestBook::Add(std::unique_ptr<HttpRequest>&& request) {
    RequestId id = NextRequestId(lastId);
    while (byId.count(id) != 0) id = NextRequestId(id);
    // Both nodes are made before the request moves in, and the first goes
    // again if the second cannot be made.
    List& pending = ListOf(RequestState::Pending);
    const List::iterator node = pending.emplace_hint(pending.end(), startCounter + 1, nullptr);
    try {
        byId.emplace(id, node);
    } catch (...) {
        pending.erase(node);
        throw;
    }
    node->second = std::move(request);
    node->second->SetId(id);
    ++startCounter;
    lastIdBeforeAdd = lastId;
    lastId = id;
    return id;
}

std::unique_ptr<HttpRequest> RequestBook::Withdraw(HttpRequest& request) {
    // Any other would give back an id that a later Add gave out since.
    if (kRequestStateChecks && request.Id() != lastId) {
        std::fprintf(stderr, "kivHttp: request %d is not the book's latest\n",
                     static_cast<int>(request.Id()));
        std::abort();
    }
    std::unique_ptr<HttpRequest> taken = Take(request);
    lastId = lastIdBeforeAdd;
    return taken;
}

HttpRequest* RequestBook::Find(RequestId id) const {
    const auto found = byId.find(id);
    return found != byId.end() ? found->second->second.get() : nullptr;
}

HttpRequest* RequestBook::First(RequestState state) const {
    const List& list = ListOf(state);
    return list.empty() ? nullptr : list.begin()->second.get();
}

void RequestBook::Move(HttpRequest& request, RequestState next) {
    const Index::iterator entry = Entry(request);
    List& from = ListOf(request.State());
    request.SetState(next);
    entry->second = ListOf(next).insert(from.extract(entry->second)).position;
}

std::unique_ptr<HttpRequest> RequestBook::Take(HttpRequest& request) {
    const Index::iterator entry = Entry(request);
    std::unique_ptr<HttpRequest> taken = std::move(entry->second->second);
    ListOf(taken->State()).erase(entry->second);
    byId.erase(entry);
    return taken;
}

std::unique_ptr<HttpRequest> RequestBook::TakeFirst(RequestState state) {
    HttpRequest* first = First(state);
    return first != nullptr ? Take(*first) : nullptr;
}

void RequestBook::Swap(RequestBook& other) noexcept {
    // Swapped maps keep their iterators, now into the other book's lists,
    // where each index entry goes too.
    lists.swap(other.lists);
    byId.swap(other.byId);
    std::swap(startCounter, other.startCounter);
    std::swap(lastId, other.lastId);
    std::swap(lastIdBeforeAdd, other.lastIdBeforeAdd);
}

}  // namespace Base
}  // namespace Http
