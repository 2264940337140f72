#include "http/header.hpp"

#include <cstddef>
#include <new>
#include <utility>

namespace tarvex::http {

namespace {

constexpr std::size_t KEPT_LISTS = 64;
constexpr std::size_t KEPT_FIELDS = 32;
constexpr std::size_t KEPT_STRING = 512;

std::vector<HeaderList>& spare_lists() {
    // Per thread rather than in the worker's state: this layer knows no worker, and lists are
    // reused from the upstream client and the connections alike, which would need it passed
    // through every call; a recycled list carries nothing over, so sharing one is harmless.
    thread_local std::vector<HeaderList> lists;
    return lists;
}

} // namespace

HeaderList reuse_header_list(std::size_t n) {
    auto& spares = spare_lists();
    HeaderList list;
    if (!spares.empty()) {
        list = std::move(spares.back());
        spares.pop_back();
    }
    list.resize(n);
    return list;
}

void recycle_header_list(HeaderList&& list) noexcept {
    if (list.empty() || list.size() > KEPT_FIELDS) {
        return;
    }
    for (const auto& h : list) {
        if (h.name.capacity() > KEPT_STRING || h.value.capacity() > KEPT_STRING) {
            return;
        }
    }
    auto& spares = spare_lists();
    if (spares.size() == KEPT_LISTS) {
        return;
    }
    if (spares.capacity() < KEPT_LISTS) {
        try {
            spares.reserve(KEPT_LISTS);
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    spares.push_back(std::move(list));
}

} // namespace tarvex::http
