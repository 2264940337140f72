#pragma once
// Percent-decoding of request paths for routing (RFC 3986 2.1) and repair of the decoded bytes
// into valid UTF-8.
//
// Decoding happens in two stages and never repeatedly within one. The routing path keeps the
// escapes of '%', '/' and '+' so that a decoded byte can neither start a new escape nor a new
// path segment; the route parameter taken from it is then decoded completely.
#include <string>
#include <string_view>

namespace tarvex::http {

// Stage 1, the path matched against the route table: every "%XX" escape (hex digits in either
// case) is decoded, except %25, %2F and %2B, which stay exactly as written. A '%' that is not
// followed by two hex digits stays as it is. The result is repaired as by repair_utf8.
[[nodiscard]] std::string decode_routing_path(std::string_view raw_path);

// Stage 2, a route parameter taken from the routing path: every valid escape is decoded exactly
// once, %25, %2F and %2B included; '+' stays '+'. The result is repaired as by repair_utf8.
[[nodiscard]] std::string decode_tail(std::string_view routing_tail);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one replacement per maximal subpart
// (Unicode 15, 3.9 "U+FFFD Substitution of Maximal Subparts", as the WHATWG Encoding Standard's
// UTF-8 decoder does). Valid input comes back unchanged.
[[nodiscard]] std::string repair_utf8(std::string_view bytes);

// True when one of the segments of `tail` is "." or "..", as any hop behind the gateway may read
// it: a dot is '.' or its escape %2E (hex digits in either case), which RFC 3986 6.2.2.2
// normalisation decodes, and segments are separated by '/', by '\', which many servers take
// for '/', and by the escapes %2F and %5C, which servers that decode the path before resolving
// dot segments turn into those.
[[nodiscard]] bool has_dot_segment(std::string_view tail) noexcept;

} // namespace tarvex::http
