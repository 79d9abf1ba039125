// Codec calls from a host function: the interpreter lock released for the
// codec's work, a result written in place into a new bytes object or into
// the caller's buffer, an error raised as ValueError (memory exhaustion as
// MemoryError). A batch of calls releases the lock once for all of them.
#pragma once

#include <Python.h>

#include <cstddef>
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

// One item of a batch: the codec call of chunk `item`, writing into `out`.
// Runs without the lock, possibly on a helper thread.
using BatchCall = std::function<Result<void>(std::size_t item, OutputBuffer& out)>;

// Runs `count` calls with the lock released once, across up to `threads`
// threads (run_batch bounds them). Every item runs and fails on its own: the
// returned list holds per item its result, or the exception object its
// failure would raise, left to the caller to raise. Null with an exception
// set when the list itself cannot be made.
//
// Each result is a new bytes object. The results are held in the codec's
// storage until the batch is done and copied once into their bytes objects,
// so that no helper thread needs the lock.
PyObject* run_batch_to_bytes(std::size_t count, std::size_t threads, const BatchCall& codec);

// The same, each item writing into its own buffer, `targets[item]`, of
// exactly the size it asks for; a success is None. A failed item's buffer
// holds unspecified bytes.
PyObject* run_batch_into(std::span<const std::span<std::uint8_t>> targets, std::size_t threads,
                         const BatchCall& codec);

// Raises `error` as the host sees a codec's errors; returns null.
PyObject* raise_codec_error(const CodecError& error);

}  // namespace quarvel
