// Argument binding and conversion for the host module's functions: the
// fast-call binding with keyword names, the converters with their exact
// TypeError and OverflowError texts, and the dtype tables. Every function
// that returns false has set a Python exception.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/codec_types.hpp"

namespace quarvel {

// Small RAII holder for owned references.
class Ref {
public:
    explicit Ref(PyObject* object = nullptr) : object_(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }
    PyObject* get() const { return object_; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_;
};

struct Signature {
    const char* callee;  // "htj2k_encode()"
    std::span<const char* const> names;  // positional-or-keyword first, then keyword-only
    std::size_t positional;
    std::size_t required;
};

// Fills `bound` (one borrowed slot per name, null when not given).
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> bound);

bool convert_chunk(PyObject* object, std::span<const std::uint8_t>& chunk);
// A sequence of unsigned integers, as `shape` is taken, for parameter `name`.
bool convert_unsigned_list(PyObject* object, const char* name, std::vector<std::uint64_t>& values);
// An integer through __index__, range-checked; OverflowError keeps its own text.
bool convert_unsigned(PyObject* object, const char* name, std::uint64_t limit, std::uint64_t& value);
bool convert_shape(PyObject* object, std::vector<std::uint64_t>& shape);
bool convert_text(PyObject* object, const char* name, std::string& text);
bool convert_bool(PyObject* object, const char* name, bool& value);
// None and a missing argument leave `value` empty.
bool convert_optional_double(PyObject* object, const char* name, std::optional<double>& value);

template <class T>
bool convert_optional_unsigned(PyObject* object, const char* name, std::uint64_t limit,
                               std::optional<T>& value) {
    if (object == nullptr || object == Py_None) return true;
    std::uint64_t converted = 0;
    if (!convert_unsigned(object, name, limit, converted)) return false;
    value = static_cast<T>(converted);
    return true;
}

// A C-contiguous buffer of any buffer-protocol object (bytes, bytearray,
// memoryview, NumPy arrays), held for the call. Objects that expose mutable
// memory must not change while a call runs without the lock.
class BufferArgument {
public:
    BufferArgument() = default;
    BufferArgument(const BufferArgument&) = delete;
    BufferArgument& operator=(const BufferArgument&) = delete;
    ~BufferArgument() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Refusals are TypeErrors naming the parameter.
    bool acquire(PyObject* object, const char* name, bool writable);
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }
    std::span<std::uint8_t> writable() const {
        return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A sequence of such buffers, each held in `held` (which keeps them in place).
bool convert_buffer_list(PyObject* object, const char* name, std::deque<BufferArgument>& held);

// dtype strings: exact, case-sensitive matches only.
bool lookup_htj2k_dtype(const std::string& dtype, Htj2kElementType& type);
bool lookup_zfp_dtype(const std::string& dtype, ZfpElementType& type);

}  // namespace quarvel
