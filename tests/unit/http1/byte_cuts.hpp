#pragma once
// The ways the HTTP/1 session's tests and its fuzz target cut a client's bytes before feeding
// them: whole, in two at each place, in pieces of a size, a byte at a time. What goes out must
// not depend on the cut (header-only: the fuzz target includes it by path).
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvex::test {

// `bytes` in pieces of `size` bytes (the last may be shorter): whole when `size` is at least
// their length, a byte at a time when it is 1. No bytes give no piece.
inline std::vector<std::string_view> pieces_of(std::string_view bytes, std::size_t size) {
    std::vector<std::string_view> pieces;
    size = std::max<std::size_t>(size, 1);
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        pieces.push_back(bytes.substr(at, size));
    }
    return pieces;
}

// Calls `fn(before, after)` for `bytes` cut in two at each place from 1 to `end` (exclusive;
// at most their length), every `stride` bytes.
template <class Fn>
void for_each_cut(std::string_view bytes, std::size_t end, std::size_t stride, Fn fn) {
    end = std::min(end, bytes.size());
    for (std::size_t at = 1; at < end; at += std::max<std::size_t>(stride, 1)) {
        fn(bytes.substr(0, at), bytes.substr(at));
    }
}

} // namespace tarvex::test
