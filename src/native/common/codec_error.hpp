// The one error value of the codecs, and Result<T> built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace quarvel {

enum class ErrorKind : std::uint8_t { InvalidArgument, Malformed, Unsupported, Io };

// What code branches on, where it must: the message is for people.
enum class ErrorReason : std::uint8_t {
    Unspecified,
    // A wavelet coefficient needs more bit-planes than its subband's K_max;
    // a deeper declared bit depth may fit it.
    KmaxOverflow,
    // A buffer the input asked for could not be allocated.
    OutOfMemory,
};

struct CodecError {
    ErrorKind kind = ErrorKind::InvalidArgument;
    std::string message;
    // Byte offset of the fault; meaningful for Malformed only.
    std::uint64_t offset = 0;
    ErrorReason reason = ErrorReason::Unspecified;

    static CodecError invalid_argument(std::string message) {
        return {ErrorKind::InvalidArgument, std::move(message), 0, ErrorReason::Unspecified};
    }
    static CodecError malformed(std::uint64_t offset, std::string message) {
        return {ErrorKind::Malformed, std::move(message), offset, ErrorReason::Unspecified};
    }
    static CodecError unsupported(std::string message) {
        return {ErrorKind::Unsupported, std::move(message), 0, ErrorReason::Unspecified};
    }
    static CodecError io(std::string message) {
        return {ErrorKind::Io, std::move(message), 0, ErrorReason::Unspecified};
    }

    CodecError with_reason(ErrorReason why) && {
        reason = why;
        return std::move(*this);
    }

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

// Error propagation. QV_TRY(expr) returns expr's error from the enclosing
// function; QV_ASSIGN_OR_RETURN(decl, expr) also binds its value, e.g.
//     QV_ASSIGN_OR_RETURN(auto header, parse_main_header(bytes));
#define QV_TRY(expr)                                                          \
    do {                                                                      \
        if (auto&& qv_try_result_ = (expr); !qv_try_result_)                  \
            return ::quarvel::fail(std::move(qv_try_result_).error());        \
    } while (false)

#define QV_ASSIGN_OR_RETURN(decl, expr) \
    QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __LINE__), decl, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(result, decl, expr)                   \
    auto result = (expr);                                               \
    if (!result) return ::quarvel::fail(std::move(result).error());     \
    decl = std::move(*result)
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)
#define QV_CONCAT_INNER_(a, b) a##b
