// The one error value of the codecs, and Result<T> built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace quarvel {

enum class ErrorKind : std::uint8_t { InvalidArgument, Malformed, Unsupported, Io };

struct CodecError {
    ErrorKind kind = ErrorKind::InvalidArgument;
    std::string message;
    // Byte offset of the fault; meaningful for Malformed only.
    std::uint64_t offset = 0;

    static CodecError invalid_argument(std::string message) {
        return {ErrorKind::InvalidArgument, std::move(message), 0};
    }
    static CodecError malformed(std::uint64_t offset, std::string message) {
        return {ErrorKind::Malformed, std::move(message), offset};
    }
    static CodecError unsupported(std::string message) {
        return {ErrorKind::Unsupported, std::move(message), 0};
    }
    static CodecError io(std::string message) { return {ErrorKind::Io, std::move(message), 0}; }

    // The text the host raises, e.g. "malformed codestream at byte 12: ...".
    std::string display() const;

    bool operator==(const CodecError&) const = default;
};

template <class T>
using Result = std::expected<T, CodecError>;

// Lets `return fail(CodecError::...)` convert into any Result<T>.
inline std::unexpected<CodecError> fail(CodecError error) {
    return std::unexpected<CodecError>(std::move(error));
}

}  // namespace quarvel
