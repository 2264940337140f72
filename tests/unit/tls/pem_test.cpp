#include "tls/pem.hpp"

#include <gtest/gtest.h>

namespace {

using tarvex::tls::decode_base64;
using tarvex::tls::PemError;
using tarvex::tls::PemItem;
using tarvex::tls::PemKind;
using tarvex::tls::PemReader;
using tarvex::tls::read_pem;

// What a whole read produced, comparable across ways of feeding the reader.
struct Outcome {
    std::vector<std::pair<PemKind, std::string>> items;
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.items.size() << " items";
    for (const auto& [kind, der] : o.items) {
        *os << " [" << static_cast<int>(kind) << " " << der << "]";
    }
    if (o.error) {
        *os << ", error: " << *o.error;
    }
}

Outcome outcome_of(const std::variant<std::vector<PemItem>, PemError>& r) {
    Outcome o;
    if (const auto* e = std::get_if<PemError>(&r)) {
        o.error = e->description;
        return o;
    }
    for (const auto& item : std::get<std::vector<PemItem>>(r)) {
        o.items.emplace_back(item.kind, item.der);
    }
    return o;
}

// Feeds the text in two pieces split at `cut`, pulling between the pushes as a file reader
// would.
Outcome read_split(std::string_view text, std::size_t cut) {
    PemReader reader;
    Outcome o;
    std::size_t fed = 0;
    for (;;) {
        auto step = reader.next();
        if (auto* item = std::get_if<PemItem>(&step)) {
            o.items.emplace_back(item->kind, item->der);
        } else if (auto* e = std::get_if<PemError>(&step)) {
            return Outcome{{}, e->description}; // an error voids the whole read
        } else if (std::holds_alternative<PemReader::End>(step)) {
            return o;
        } else if (fed == 0) {
            reader.push(text.substr(0, cut));
            fed = 1;
        } else if (fed == 1) {
            reader.push(text.substr(cut));
            fed = 2;
        } else {
            reader.finish();
        }
    }
}

struct PemCase {
    const char* name;
    std::string text;
    Outcome want;
};

void PrintTo(const PemCase& c, std::ostream* os) {
    *os << c.name;
}

class PemRead : public ::testing::TestWithParam<PemCase> {};

TEST_P(PemRead, SameOutcomeAtEverySplit) {
    const auto& c = GetParam();
    EXPECT_EQ(outcome_of(read_pem(c.text)), c.want);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
        EXPECT_EQ(read_split(c.text, cut), c.want) << "split at byte " << cut;
    }
}

// "hello" = aGVsbG8=, "ab" = YWI=, "xyz" = eHl6.
INSTANTIATE_TEST_SUITE_P(
    Texts, PemRead,
    ::testing::Values(
        PemCase{"kinds_in_file_order",
                "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"
                "-----BEGIN RSA PRIVATE KEY-----\nYWI=\n-----END RSA PRIVATE KEY-----\n"
                "-----BEGIN EC PRIVATE KEY-----\nYWI=\n-----END EC PRIVATE KEY-----\n"
                "-----BEGIN PUBLIC KEY-----\nYWI=\n-----END PUBLIC KEY-----\n"
                "-----BEGIN X509 CRL-----\nYWI=\n-----END X509 CRL-----\n"
                "-----BEGIN CERTIFICATE REQUEST-----\nYWI=\n-----END CERTIFICATE REQUEST-----\n"
                "-----BEGIN PRIVATE KEY-----\neHl6\n-----END PRIVATE KEY-----\n"
                "-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE-----",
                {{{PemKind::certificate, "hello"},
                  {PemKind::pkcs1_key, "ab"},
                  {PemKind::sec1_key, "ab"},
                  {PemKind::public_key, "ab"},
                  {PemKind::crl, "ab"},
                  {PemKind::csr, "ab"},
                  {PemKind::pkcs8_key, "xyz"},
                  {PemKind::certificate, "ab"}},
                 std::nullopt}},
        PemCase{"crlf_trailing_spaces_and_body_split_over_lines",
                "-----BEGIN CERTIFICATE----- \r\naGVs \r\nbG8=\r\r\n"
                "-----END CERTIFICATE-----  \r\n",
                {{{PemKind::certificate, "hello"}}, std::nullopt}},
        PemCase{"text_outside_sections_and_unknown_labels_ignored",
                "subject=CN=x\n-----BEGIN\n  -----BEGIN CERTIFICATE-----\n"
                "-----BEGIN TRUSTED THING-----\nYWI=\n-----END TRUSTED THING-----\n"
                "Bag Attributes\n-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE-----\n"
                "trailing words",
                {{{PemKind::certificate, "ab"}}, std::nullopt}},
        PemCase{"empty_body",
                "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
                {{{PemKind::certificate, ""}}, std::nullopt}},
        PemCase{"empty_file", "", {}},
        PemCase{"end_line_missing",
                "-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE----\n",
                {{}, R"(section end "-----END CERTIFICATE-----" missing)"}},
        PemCase{"end_of_other_label_does_not_close",
                "-----BEGIN PRIVATE KEY-----\nYWI=\n-----END CERTIFICATE-----\n",
                {{}, R"(section end "-----END PRIVATE KEY-----" missing)"}},
        PemCase{"begin_line_without_closing_dashes",
                "junk\n-----BEGIN CERTIFICATE\r\nYWI=\n",
                {{}, R"(illegal section start: "-----BEGIN CERTIFICATE\r")"}},
        PemCase{"begin_line_quotes_escaped",
                "-----BEGIN \"Q\"\\ ----\n",
                {{}, R"(illegal section start: "-----BEGIN \"Q\"\\ ----")"}},
        PemCase{"error_after_good_items_wins",
                "-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE-----\n"
                "-----BEGIN CERTIFICATE-----\nYW*=\n-----END CERTIFICATE-----\n",
                {{}, "invalid Base64 byte 42 at offset 2"}}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(Pem, ReaderHandsOutTheFirstKeyBeforeLookingFurther) {
    // The key file is read up to its first key; a broken section behind it is never reached.
    PemReader reader;
    reader.push("-----BEGIN RSA PRIVATE KEY-----\nYWI=\n-----END RSA PRIVATE KEY-----\n"
                "-----BEGIN PRIVATE KEY-----\neHl6\n-----END PRIVATE KEY-----\n"
                "-----BEGIN PRIVATE KEY-----\n!!!!\n");
    auto first = reader.next();
    ASSERT_TRUE(std::holds_alternative<PemItem>(first));
    EXPECT_EQ(std::get<PemItem>(first).kind, PemKind::pkcs1_key);
    auto second = reader.next();
    ASSERT_TRUE(std::holds_alternative<PemItem>(second));
    EXPECT_EQ(std::get<PemItem>(second).kind, PemKind::pkcs8_key);
    EXPECT_EQ(std::get<PemItem>(second).der, "xyz");
    // Without the end of the file the reader waits rather than judging the open section.
    EXPECT_TRUE(std::holds_alternative<PemReader::NeedMore>(reader.next()));
    reader.finish();
    EXPECT_TRUE(std::holds_alternative<PemError>(reader.next()));
    EXPECT_TRUE(std::holds_alternative<PemError>(reader.next())) << "a failed reader stays failed";
}

struct Base64Case {
    std::string_view text;
    std::variant<std::string, PemError> want;
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, Decodes) {
    EXPECT_EQ(decode_base64(GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64,
    ::testing::Values(Base64Case{"", std::string{}}, Base64Case{"YQ==", std::string{"a"}},
                      Base64Case{"YWI=", std::string{"ab"}}, Base64Case{"YWJj", std::string{"abc"}},
                      Base64Case{"+/+/", std::string{"\xfb\xff\xbf"}},
                      Base64Case{"YWJ", PemError{"invalid Base64 length"}},
                      Base64Case{"YWJjZ", PemError{"invalid Base64 length"}},
                      Base64Case{"YW J", PemError{"invalid Base64 byte 32 at offset 2"}},
                      Base64Case{"YW-_", PemError{"invalid Base64 byte 45 at offset 2"}},
                      Base64Case{"YQ==YQ==", PemError{"invalid Base64 byte 61 at offset 2"}},
                      Base64Case{"Y===", PemError{"invalid Base64 byte 61 at offset 1"}},
                      Base64Case{"YR==", PemError{"invalid last Base64 symbol 82 at offset 1"}},
                      Base64Case{"YWJ=", PemError{"invalid last Base64 symbol 74 at offset 2"}},
                      Base64Case{"YQ=", PemError{"invalid Base64 length"}}));

} // namespace
