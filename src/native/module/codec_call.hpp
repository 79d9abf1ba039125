// One codec call from a host function: the interpreter lock released for the
// codec's work, its result written in place into a new bytes object or into
// the caller's buffer, its error raised as ValueError (memory exhaustion as
// MemoryError).
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <span>

#include "common/codec_error.hpp"
#include "common/output_buffer.hpp"

namespace quarvel {

using CodecCall = std::function<Result<void>(OutputBuffer&)>;

// Returns a new bytes object holding what `codec` wrote, or null with an
// exception set.
PyObject* run_codec(const CodecCall& codec);

// The same, writing into `target` (the writable buffer of `target_object`),
// which must be exactly the size the codec asks for; returns a new reference
// to `target_object`. On failure the buffer's contents are unspecified.
PyObject* run_codec_into(PyObject* target_object, std::span<std::uint8_t> target, const CodecCall& codec);

// Raises `error` as the host sees a codec's errors; returns null.
PyObject* raise_codec_error(const CodecError& error);

}  // namespace quarvel
