#include "module/codec_call.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/allocation.hpp"

namespace quarvel {
namespace {

// The result's bytes object, created when the codec asks for it: the codec
// writes into it in place. Creating it needs the interpreter lock, which is
// taken back just for that.
class BytesOutput final : public OutputBuffer {
public:
    explicit BytesOutput(PyThreadState*& released) : released_(released) {}
    ~BytesOutput() { Py_XDECREF(bytes_); }
    BytesOutput(const BytesOutput&) = delete;
    BytesOutput& operator=(const BytesOutput&) = delete;

    Result<std::span<std::uint8_t>> allocate(std::size_t size) override {
        PyEval_RestoreThread(released_);
        Py_CLEAR(bytes_);
        if (size <= static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        } else {
            PyErr_NoMemory();
        }
        // PyBytes_AsString cannot fail on a bytes object.
        auto* data = bytes_ != nullptr ? reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes_)) : nullptr;
        released_ = PyEval_SaveThread();
        if (data != nullptr) advise_huge_pages(data, size);
        if (data == nullptr) {
            // The pending MemoryError is what the caller raises.
            python_error_ = true;
            return fail(CodecError::unsupported("no memory for the result").with_reason(ErrorReason::OutOfMemory));
        }
        return std::span<std::uint8_t>(data, size);
    }

    bool python_error() const { return python_error_; }
    PyObject* release() { return std::exchange(bytes_, nullptr); }

private:
    PyThreadState*& released_;
    PyObject* bytes_ = nullptr;
    bool python_error_ = false;
};

// The caller's buffer, taken only at its exact size.
class CallerOutput final : public OutputBuffer {
public:
    explicit CallerOutput(std::span<std::uint8_t> target) : target_(target) {}

    Result<std::span<std::uint8_t>> allocate(std::size_t size) override {
        if (size != target_.size()) {
            return fail(CodecError::invalid_argument("out holds " + std::to_string(target_.size()) +
                                                     " bytes, the result is " + std::to_string(size)));
        }
        return target_;
    }

private:
    std::span<std::uint8_t> target_;
};

struct Outcome {
    // Empty when the codec threw instead of returning.
    std::optional<Result<void>> result;
    bool out_of_memory = false;
};

Outcome call(const CodecCall& codec, OutputBuffer& output) {
    Outcome outcome;
    try {
        outcome.result.emplace(codec(output));
    } catch (const std::bad_alloc&) {
        outcome.out_of_memory = true;
    } catch (...) {
        // `result` stays empty.
    }
    return outcome;
}

// Raises what went wrong, if anything; false when it did.
bool raise_failure(const Outcome& outcome) {
    if (outcome.out_of_memory) {
        PyErr_NoMemory();
        return false;
    }
    if (!outcome.result) {
        PyErr_SetString(PyExc_SystemError, "quarvel: unexpected internal failure");
        return false;
    }
    if (!*outcome.result) {
        raise_codec_error(outcome.result->error());
        return false;
    }
    return true;
}

}  // namespace

PyObject* raise_codec_error(const CodecError& error) {
    PyErr_SetString(PyExc_ValueError, error.display().c_str());
    return nullptr;
}

PyObject* run_codec(const CodecCall& codec) {
    PyThreadState* released = PyEval_SaveThread();
    BytesOutput output(released);
    const Outcome outcome = call(codec, output);
    PyEval_RestoreThread(released);
    if (output.python_error() || !raise_failure(outcome)) return nullptr;
    return output.release();
}

PyObject* run_codec_into(PyObject* target_object, std::span<std::uint8_t> target, const CodecCall& codec) {
    CallerOutput output(target);
    PyThreadState* released = PyEval_SaveThread();
    const Outcome outcome = call(codec, output);
    PyEval_RestoreThread(released);
    if (!raise_failure(outcome)) return nullptr;
    Py_INCREF(target_object);
    return target_object;
}

}  // namespace quarvel
