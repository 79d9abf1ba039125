#include "module/codec_call.hpp"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/allocation.hpp"
#include "common/batch_threads.hpp"
#include "module/arguments.hpp"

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

// Storage for one result of a batch, from the allocation policy: a helper
// thread cannot create bytes objects.
class HeldOutput final : public OutputBuffer {
public:
    Result<std::span<std::uint8_t>> allocate(std::size_t size) override {
        QV_ASSIGN_OR_RETURN(storage_, allocate_uninitialized<std::uint8_t>(size, [&] {
            return CodecError::unsupported("no memory for a result of " + std::to_string(size) + " bytes");
        }));
        size_ = size;
        return std::span<std::uint8_t>(storage_.get(), size);
    }

    std::span<const std::uint8_t> bytes() const { return {storage_.get(), size_}; }
    void clear() { storage_.reset(); }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t size_ = 0;
};

struct Outcome {
    // Empty when the codec threw instead of returning.
    std::optional<Result<void>> result;
    bool out_of_memory = false;
};

template <class Codec>
Outcome call(const Codec& codec, OutputBuffer& output) {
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

// Runs every item of a batch into its output with the lock released once.
template <class Output>
std::vector<Outcome> run_released(std::span<Output> outputs, std::size_t threads, const BatchCall& codec) {
    std::vector<Outcome> outcomes(outputs.size());
    PyThreadState* released = PyEval_SaveThread();
    run_batch(outputs.size(), threads, [&](std::size_t i) {
        outcomes[i] = call([&](OutputBuffer& out) { return codec(i, out); }, outputs[i]);
    });
    PyEval_RestoreThread(released);
    return outcomes;
}

// The exception just raised, taken out of the error indicator as an object.
PyObject* take_raised() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// A list of the outcomes: `success(i)` makes item i's result (a new reference,
// or null with an exception set); a failure becomes its exception object.
template <class Success>
PyObject* outcome_list(const std::vector<Outcome>& outcomes, Success&& success) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        PyObject* item = raise_failure(outcomes[i]) ? success(i) : take_raised();
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals the reference
    }
    return list.release();
}

}  // namespace

PyObject* run_batch_to_bytes(std::size_t count, std::size_t threads, const BatchCall& codec) {
    try {
        std::vector<HeldOutput> outputs(count);
        const std::vector<Outcome> outcomes = run_released(std::span<HeldOutput>(outputs), threads, codec);
        return outcome_list(outcomes, [&](std::size_t i) {
            const std::span<const std::uint8_t> bytes = outputs[i].bytes();
            PyObject* object =
                PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
            outputs[i].clear();
            return object;
        });
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* run_batch_into(std::span<const std::span<std::uint8_t>> targets, std::size_t threads,
                         const BatchCall& codec) {
    try {
        std::vector<CallerOutput> outputs(targets.begin(), targets.end());
        const std::vector<Outcome> outcomes = run_released(std::span<CallerOutput>(outputs), threads, codec);
        return outcome_list(outcomes, [](std::size_t) { return Py_NewRef(Py_None); });
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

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
