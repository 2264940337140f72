#pragma once
// Reader of PEM text (RFC 7468) for the certificate chain and the private key.
//
// The reader is sans-IO: the caller pushes the file's bytes as they are read and pulls items
// one at a time, so that the key file can be read up to its first key and no further. It
// buffers only the current line and the body of the current section.
//
// Line rules: a line ends at a line feed (the last one may lack it); trailing carriage
// returns, line feeds and spaces are removed from every line; text outside sections is
// ignored; a section runs from "-----BEGIN <label>-----" to "-----END <label>-----" and its
// body lines are concatenated and decoded as padded standard Base64.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvex::tls {

// The kinds of item the label decides. Sections with any other label are skipped.
enum class PemKind : std::uint8_t {
    certificate, // CERTIFICATE
    pkcs8_key,   // PRIVATE KEY
    pkcs1_key,   // RSA PRIVATE KEY
    sec1_key,    // EC PRIVATE KEY
    public_key,  // PUBLIC KEY
    crl,         // X509 CRL
    csr,         // CERTIFICATE REQUEST
};

struct PemItem {
    PemKind kind = PemKind::certificate;
    std::string der;
};

// Malformed PEM text: the description is the whole diagnostic detail.
struct PemError {
    std::string description;
    friend bool operator==(const PemError&, const PemError&) = default;
};

// Strict padded standard Base64. The error describes the first fault: an invalid byte and its
// offset, an invalid length, or a last symbol whose unused bits are not zero.
[[nodiscard]] std::variant<std::string, PemError> decode_base64(std::string_view text);

class PemReader {
  public:
    struct NeedMore {};
    struct End {};
    using Step = std::variant<NeedMore, PemItem, PemError, End>;

    // Appends bytes of the file. Not after finish().
    void push(std::string_view bytes);
    // Marks the end of the file; the last line may lack its line feed.
    void finish() noexcept { finished_ = true; }

    // The next item, an error (after which the reader stays failed), NeedMore when a further
    // push() or finish() is needed, or End after the last item of a finished file.
    [[nodiscard]] Step next();

  private:
    [[nodiscard]] std::optional<Step> take_line(std::string_view raw);

    std::string pending_;   // bytes of the file not yet dropped
    std::size_t begin_ = 0; // start of the first line not yet taken
    std::size_t scan_ = 0;  // where the search for the next line feed resumes
    bool finished_ = false;
    bool in_section_ = false;
    std::string label_;
    std::string body_;
    std::optional<PemError> failed_;
};

// Reads a whole text: every item in order, or the first error.
[[nodiscard]] std::variant<std::vector<PemItem>, PemError> read_pem(std::string_view text);

} // namespace tarvex::tls
