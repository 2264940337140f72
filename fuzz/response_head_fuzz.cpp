// Upstream response head parser: never crashes, gives the same verdict however the bytes are
// cut (interim heads included), and what it accepts is bounded and free of line breaks.
#include "http/response_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvex::http::ResponseHeadParser;
    if (size < 2) {
        return 0;
    }
    // The first two bytes choose where the second parse cuts the input.
    std::size_t cut = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (size - 1);
    const std::string_view wire{reinterpret_cast<const char*>(data) + 2, size - 2};

    // Interim heads are passed over as the upstream client does, up to the final head.
    ResponseHeadParser whole;
    auto a = whole.parse(wire);
    while (a == ResponseHeadParser::Status::done && whole.interim()) {
        check(whole.head_length() <= wire.size());
        whole.next_head();
        a = whole.parse(wire);
    }

    ResponseHeadParser split;
    auto b = split.parse(wire.substr(0, cut));
    for (;;) {
        if (b == ResponseHeadParser::Status::need_more && cut < wire.size()) {
            cut = wire.size();
            b = split.parse(wire);
            continue;
        }
        if (b != ResponseHeadParser::Status::done || !split.interim()) {
            break;
        }
        split.next_head();
        b = split.parse(wire.substr(0, cut));
    }
    check(a == b);
    if (a == ResponseHeadParser::Status::error) {
        check(whole.error() == split.error());
        return 0;
    }
    if (a != ResponseHeadParser::Status::done) {
        check(wire.size() < ResponseHeadParser::MAX_HEAD_BYTES);
        return 0;
    }
    check(whole.head_length() == split.head_length());
    check(whole.head_length() <= wire.size());
    check(whole.head_length() <= ResponseHeadParser::MAX_HEAD_BYTES);
    check(whole.status() >= 100 && whole.status() <= 999 && !whole.interim());
    check(whole.field_count() == split.field_count());
    check(whole.field_count() <= ResponseHeadParser::MAX_FIELDS);
    const auto head = wire.substr(0, whole.head_length());
    for (std::size_t i = 0; i < whole.field_count(); ++i) {
        const auto f = whole.field(head, i);
        check(!f.name.empty());
        check(f.name.find_first_of(":\r\n \t") == std::string_view::npos);
        check(f.value.find_first_of("\r\n") == std::string_view::npos);
        const auto g = split.field(head, i);
        check(f.name == g.name && f.value == g.value);
    }
    return 0;
}
