/*
 * Looks up reason phrases for status codes: known codes must give their exact phrase, and others
 * one fixed placeholder, so a caller gets printable text for either.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

namespace tarvex::http {
namespace {

TEST(ReasonPhrase, StandardPhrases) {
    const std::pair<unsigned, std::string_view> cases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [status, phrase] : cases) {
        EXPECT_EQ(reason_phrase(status), phrase) << status;
    }
}

// The codes cover gaps between known ones, such as 209 and 306, the upper ends of classes, such as
// 199 and 599, and numbers that are no three-digit status at all. The response writer puts the
// same placeholder on the status line for 799.
TEST(ReasonPhrase, UnknownStatuses) {
    for (const unsigned status :
         {0U, 1U, 99U, 199U, 209U, 299U, 306U, 419U, 499U, 509U, 599U, 600U, 999U, 1000U, 65536U}) {
        EXPECT_EQ(reason_phrase(status), "<unknown status code>") << status;
    }
}

} // namespace
} // namespace tarvex::http
