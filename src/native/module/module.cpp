// The host module: binds and converts arguments, releases the interpreter
// lock around one codec call, and turns codec errors into ValueError.
// Written against the 3.11 limited API, so one build serves every later
// interpreter.
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunk/htj2k_chunk.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "common/output_buffer.hpp"
#include "zfp/zfp_chunk.hpp"

namespace quarvel {
namespace {

// ---------------------------------------------------------------------------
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

std::string type_name(PyObject* object) {
    Ref name(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return "object";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Argument binding.

struct Signature {
    const char* callee;  // "htj2k_encode()"
    std::span<const char* const> names;  // positional-or-keyword first, then keyword-only
    std::size_t positional;
    std::size_t required;
};

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

// Fills `bound` (one borrowed slot per name, null when not given).
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> bound) {
    const auto given = static_cast<std::size_t>(nargs);
    if (given > sig.positional) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", sig.callee,
                     sig.positional, given, given == 1 ? "was" : "were");
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) bound[i] = args[i];

    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        std::size_t slot = sig.names.size();
        for (std::size_t i = 0; i < sig.names.size(); ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
                slot = i;
                break;
            }
        }
        if (slot == sig.names.size()) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.callee, key);
            return false;
        }
        if (bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.callee,
                         sig.names[slot]);
            return false;
        }
        bound[slot] = args[nargs + k];
    }

    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (bound[i] == nullptr) missing.emplace_back(sig.names[i]);
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.callee,
                     missing.size(), missing.size() == 1 ? "argument" : "arguments",
                     quoted_list(missing).c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Argument conversion. Each converter returns false with an exception set.

// Re-raises a pending TypeError as "argument '{name}': {reason}", chained to
// the original; any other pending exception (OverflowError) stays as it is.
void prefix_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref cause_type(type);
    Ref cause(value);
    Ref cause_traceback(traceback);
    if (cause_traceback) PyException_SetTraceback(cause.get(), cause_traceback.get());

    Ref reason(PyObject_Str(cause.get()));
    if (!reason) return;
    Ref text(PyUnicode_FromFormat("argument '%s': %U", name, reason.get()));
    if (!text) return;
    Ref wrapped(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!wrapped) return;
    PyException_SetCause(wrapped.get(), cause.release());  // steals the reference
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

bool raise_kind_error(const char* name, const char* expected, PyObject* object) {
    PyErr_Format(PyExc_TypeError, "expected %s, got %s", expected, type_name(object).c_str());
    prefix_type_error(name);
    return false;
}

bool convert_chunk(PyObject* object, std::span<const std::uint8_t>& chunk) {
    if (!PyBytes_Check(object)) return raise_kind_error("chunk", "bytes", object);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
    chunk = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
    return true;
}

// An integer through __index__, range-checked; OverflowError keeps its own text.
bool convert_unsigned(PyObject* object, const char* name, std::uint64_t limit, std::uint64_t& value) {
    Ref index(PyNumber_Index(object));
    if (!index) {
        prefix_type_error(name);
        return false;
    }
    value = PyLong_AsUnsignedLongLong(index.get());
    if (PyErr_Occurred()) return false;
    if (value > limit) {
        PyErr_Format(PyExc_OverflowError, "%s value %llu is greater than maximum %llu", name,
                     static_cast<unsigned long long>(value), static_cast<unsigned long long>(limit));
        return false;
    }
    return true;
}

bool convert_shape(PyObject* object, std::vector<std::uint64_t>& shape) {
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        return raise_kind_error("shape", "a sequence of integers", object);
    }
    Ref iterator(PyObject_GetIter(object));
    if (!iterator) {
        prefix_type_error("shape");
        return false;
    }
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        Ref item(raw);
        std::uint64_t extent = 0;
        if (!convert_unsigned(item.get(), "shape", UINT64_MAX, extent)) return false;
        shape.push_back(extent);
    }
    if (PyErr_Occurred()) {
        prefix_type_error("shape");
        return false;
    }
    return true;
}

bool convert_text(PyObject* object, const char* name, std::string& text) {
    if (!PyUnicode_Check(object)) return raise_kind_error(name, "str", object);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    text.assign(data, static_cast<std::size_t>(size));
    return true;
}

// NumPy's boolean scalar, recognised without importing NumPy.
bool is_numpy_bool(PyObject* object) {
    const std::string name = type_name(object);
    if (name != "bool" && name != "bool_") return false;
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

bool convert_bool(PyObject* object, const char* name, bool& value) {
    if (!PyBool_Check(object) && !is_numpy_bool(object)) return raise_kind_error(name, "bool", object);
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    value = truth == 1;
    return true;
}

bool convert_optional_double(PyObject* object, const char* name, std::optional<double>& value) {
    if (object == nullptr || object == Py_None) return true;
    const double converted = PyFloat_AsDouble(object);
    if (converted == -1.0 && PyErr_Occurred()) {
        prefix_type_error(name);
        return false;
    }
    value = converted;
    return true;
}

template <class T>
bool convert_optional_unsigned(PyObject* object, const char* name, std::uint64_t limit,
                               std::optional<T>& value) {
    if (object == nullptr || object == Py_None) return true;
    std::uint64_t converted = 0;
    if (!convert_unsigned(object, name, limit, converted)) return false;
    value = static_cast<T>(converted);
    return true;
}

// ---------------------------------------------------------------------------
// dtype tables: exact, case-sensitive matches only.

template <class Type>
struct DtypeName {
    std::string_view text;
    Type type;
};

constexpr std::array<DtypeName<Htj2kElementType>, 18> kHtj2kDtypes{{
    {"u1", Htj2kElementType::U8},   {"|u1", Htj2kElementType::U8},   {"uint8", Htj2kElementType::U8},
    {"i1", Htj2kElementType::I8},   {"|i1", Htj2kElementType::I8},   {"int8", Htj2kElementType::I8},
    {"u2", Htj2kElementType::U16},  {"<u2", Htj2kElementType::U16},  {"uint16", Htj2kElementType::U16},
    {"i2", Htj2kElementType::I16},  {"<i2", Htj2kElementType::I16},  {"int16", Htj2kElementType::I16},
    {"u4", Htj2kElementType::U32},  {"<u4", Htj2kElementType::U32},  {"uint32", Htj2kElementType::U32},
    {"i4", Htj2kElementType::I32},  {"<i4", Htj2kElementType::I32},  {"int32", Htj2kElementType::I32},
}};

constexpr std::array<DtypeName<ZfpElementType>, 24> kZfpDtypes{{
    {"u1", ZfpElementType::U8},   {"|u1", ZfpElementType::U8},   {"uint8", ZfpElementType::U8},
    {"i1", ZfpElementType::I8},   {"|i1", ZfpElementType::I8},   {"int8", ZfpElementType::I8},
    {"u2", ZfpElementType::U16},  {"<u2", ZfpElementType::U16},  {"uint16", ZfpElementType::U16},
    {"i2", ZfpElementType::I16},  {"<i2", ZfpElementType::I16},  {"int16", ZfpElementType::I16},
    {"i4", ZfpElementType::I32},  {"<i4", ZfpElementType::I32},  {"int32", ZfpElementType::I32},
    {"i8", ZfpElementType::I64},  {"<i8", ZfpElementType::I64},  {"int64", ZfpElementType::I64},
    {"f4", ZfpElementType::F32},  {"<f4", ZfpElementType::F32},  {"float32", ZfpElementType::F32},
    {"f8", ZfpElementType::F64},  {"<f8", ZfpElementType::F64},  {"float64", ZfpElementType::F64},
}};

// Looks `dtype` up in `table`; an unknown one raises ValueError with `refusal`
// (a format with one %s for the dtype).
template <class Type, std::size_t N>
bool lookup_dtype(const std::array<DtypeName<Type>, N>& table, const std::string& dtype,
                  const char* refusal, Type& type) {
    for (const auto& entry : table) {
        if (entry.text == dtype) {
            type = entry.type;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, refusal, dtype.c_str());
    return false;
}

bool lookup_htj2k_dtype(const std::string& dtype, Htj2kElementType& type) {
    return lookup_dtype(kHtj2kDtypes, dtype, "htj2k has no integer path for dtype %s", type);
}

bool lookup_zfp_dtype(const std::string& dtype, ZfpElementType& type) {
    return lookup_dtype(kZfpDtypes, dtype, "zfp has no path for dtype %s", type);
}

// ---------------------------------------------------------------------------
// The codec call: lock released, no interpreter object touched inside.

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

PyObject* run_codec(const std::function<Result<void>(OutputBuffer&)>& codec) {
    Result<void> result = fail(CodecError::io(""));
    bool out_of_memory = false;
    bool other_failure = false;
    PyThreadState* released = PyEval_SaveThread();
    BytesOutput output(released);
    try {
        result = codec(output);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    } catch (...) {
        other_failure = true;
    }
    PyEval_RestoreThread(released);

    if (output.python_error()) return nullptr;
    if (out_of_memory) return PyErr_NoMemory();
    if (other_failure) {
        PyErr_SetString(PyExc_SystemError, "quarvel: unexpected internal failure");
        return nullptr;
    }
    if (!result) {
        PyErr_SetString(PyExc_ValueError, result.error().display().c_str());
        return nullptr;
    }
    return output.release();
}

// ---------------------------------------------------------------------------
// The five functions.

struct CommonArguments {
    std::span<const std::uint8_t> chunk;
    std::vector<std::uint64_t> shape;
    std::string dtype;
};

bool convert_common(std::span<PyObject*> bound, CommonArguments& common) {
    return convert_chunk(bound[0], common.chunk) && convert_shape(bound[1], common.shape) &&
           convert_text(bound[2], "dtype", common.dtype);
}

constexpr std::array<const char*, 7> kHtj2kEncodeNames{"chunk",       "shape",      "dtype", "xy_levels",
                                                        "reversible", "progression", "index"};
constexpr std::array<const char*, 3> kHtj2kDecodeNames{"chunk", "shape", "dtype"};
constexpr std::array<const char*, 8> kZfpNames{"chunk", "shape",     "dtype",     "mode",
                                               "rate",  "tolerance", "precision", "dims"};

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(QUARVEL_VERSION); }

PyObject* htj2k_encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature sig{"htj2k_encode()", kHtj2kEncodeNames, 3, 3};
    std::array<PyObject*, kHtj2kEncodeNames.size()> bound{};
    if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;

    CommonArguments common;
    Htj2kOptions options;
    std::uint64_t xy_levels = options.xy_levels;
    if (!convert_common(bound, common)) return nullptr;
    if (bound[3] != nullptr && !convert_unsigned(bound[3], "xy_levels", 255, xy_levels)) return nullptr;
    if (bound[4] != nullptr && !convert_bool(bound[4], "reversible", options.reversible)) return nullptr;
    if (bound[5] != nullptr && !convert_text(bound[5], "progression", options.progression)) return nullptr;
    if (bound[6] != nullptr && !convert_bool(bound[6], "index", options.index)) return nullptr;
    options.xy_levels = static_cast<std::uint8_t>(xy_levels);

    Htj2kElementType type{};
    if (!lookup_htj2k_dtype(common.dtype, type)) return nullptr;
    return run_codec([&](OutputBuffer& out) { return htj2k_encode_chunk(common.chunk, common.shape, type, options, out); });
}

PyObject* htj2k_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature sig{"htj2k_decode()", kHtj2kDecodeNames, 3, 3};
    std::array<PyObject*, kHtj2kDecodeNames.size()> bound{};
    if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;

    CommonArguments common;
    if (!convert_common(bound, common)) return nullptr;
    Htj2kElementType type{};
    if (!lookup_htj2k_dtype(common.dtype, type)) return nullptr;
    return run_codec([&](OutputBuffer& out) { return htj2k_decode_chunk(common.chunk, common.shape, type, out); });
}

// Both zfp functions take the same parameters.
bool convert_zfp_arguments(const char* callee, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, CommonArguments& common, ZfpElementType& type,
                           ZfpOptions& options) {
    const Signature sig{callee, kZfpNames, 3, 3};
    std::array<PyObject*, kZfpNames.size()> bound{};
    return bind_arguments(sig, args, nargs, kwnames, bound) && convert_common(bound, common) &&
           (bound[3] == nullptr || convert_text(bound[3], "mode", options.mode)) &&
           convert_optional_double(bound[4], "rate", options.rate) &&
           convert_optional_double(bound[5], "tolerance", options.tolerance) &&
           convert_optional_unsigned(bound[6], "precision", UINT32_MAX, options.precision) &&
           convert_optional_unsigned(bound[7], "dims", 255, options.dims) &&
           lookup_zfp_dtype(common.dtype, type);
}

PyObject* qv_zfp_encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CommonArguments common;
    ZfpElementType type{};
    ZfpOptions options;
    if (!convert_zfp_arguments("qv_zfp_encode()", args, nargs, kwnames, common, type, options)) {
        return nullptr;
    }
    return run_codec([&](OutputBuffer& out) { return zfp_encode_chunk(common.chunk, common.shape, type, options, out); });
}

PyObject* qv_zfp_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CommonArguments common;
    ZfpElementType type{};
    ZfpOptions options;
    if (!convert_zfp_arguments("qv_zfp_decode()", args, nargs, kwnames, common, type, options)) {
        return nullptr;
    }
    return run_codec([&](OutputBuffer& out) { return zfp_decode_chunk(common.chunk, common.shape, type, options, out); });
}

// ---------------------------------------------------------------------------
// Module definition.

template <auto Function>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"version", version, METH_NOARGS,
     "version()\n--\n\n"
     "Version string reported by `quarvel.__version__`."},
    {"htj2k_encode", fastcall<htj2k_encode>(), kFastcallFlags,
     "htj2k_encode(chunk, shape, dtype, *, xy_levels=5, reversible=True, progression=\"RPCL\", "
     "index=True)\n--\n\n"
     "Encodes a chunk (native-endian elements, C order, trailing dims `(y, x)`)\n"
     "into the `htj2k` container `[header | plane index | codestreams\u2026]`."},
    {"htj2k_decode", fastcall<htj2k_decode>(), kFastcallFlags,
     "htj2k_decode(chunk, shape, dtype)\n--\n\n"
     "Decodes an `htj2k` chunk back to native-endian elements in C order."},
    {"qv_zfp_encode", fastcall<qv_zfp_encode>(), kFastcallFlags,
     "qv_zfp_encode(chunk, shape, dtype, *, mode=\"reversible\", rate=None, tolerance=None, "
     "precision=None, dims=None)\n--\n\n"
     "Encodes a chunk (native-endian elements, C order) into a `zfp` ZFP\n"
     "stream (full ZFP header + payload). Without `dims` the chunk shape maps\n"
     "directly onto the 1-4D field (the registered `zfp` semantics); `dims`\n"
     "selects the legacy `qv_zfp` squeeze-and-pad mapping."},
    {"qv_zfp_decode", fastcall<qv_zfp_decode>(), kFastcallFlags,
     "qv_zfp_decode(chunk, shape, dtype, *, mode=\"reversible\", rate=None, tolerance=None, "
     "precision=None, dims=None)\n--\n\n"
     "Decodes a `zfp` chunk back to native-endian elements in C order.\n"
     "The stream's header must match the configuration."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 (not -1) makes the interpreter call the init function again on a
// re-import, so the interpreter check below always runs.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quarvel", "The native module. Registered as `quarvel._quarvel`.", 0,
    methods,               nullptr,    nullptr,
    nullptr,               nullptr,
};

PyObject* cached_module = nullptr;
std::int64_t owner_interpreter = -1;

PyObject* create_module() {
    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    Ref all(PyList_New(0));
    if (!all) return nullptr;
    for (const PyMethodDef* method = methods; method->ml_name != nullptr; ++method) {
        Ref name(PyUnicode_FromString(method->ml_name));
        if (!name || PyList_Append(all.get(), name.get()) < 0) return nullptr;
    }
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace quarvel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarvel() {
    using namespace quarvel;
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (cached_module != nullptr) {
        if (interpreter != owner_interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "quarvel._quarvel cannot be loaded in more than one interpreter per process");
            return nullptr;
        }
        Py_INCREF(cached_module);
        return cached_module;
    }
    PyObject* module = create_module();
    if (module == nullptr) return nullptr;
    cached_module = module;
    owner_interpreter = interpreter;
    Py_INCREF(cached_module);  // the cache's own reference
    return module;
}
