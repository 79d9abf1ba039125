/*
 * Renders a CodecError as the text the host raises: a prefix chosen by kind, plus the byte offset
 * for Malformed errors only.
 */
#include "common/codec_error.hpp"

namespace quarvel {

std::string CodecError::display() const {
    switch (kind) {
        case ErrorKind::InvalidArgument:
            return "invalid argument: " + message;
        case ErrorKind::Malformed:
            return "malformed codestream at byte " + std::to_string(offset) + ": " + message;
        case ErrorKind::Unsupported:
            return "unsupported: " + message;
        case ErrorKind::Io:
            return "io: " + message;
    }
    // Reached only when kind holds a value outside the four enumerators.
    return message;
}

}  // namespace quarvel
