// The host module: binds and converts arguments, releases the interpreter
// lock around one codec call, and turns codec errors into ValueError.
// Written against the 3.11 limited API, so one build serves every later
// interpreter.
#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chunk/htj2k_chunk.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "common/output_buffer.hpp"
#include "module/arguments.hpp"
#include "module/codec_call.hpp"
#include "zfp/zfp_chunk.hpp"

namespace quarvel {
namespace {

// ---------------------------------------------------------------------------
// The five functions.

struct CommonArguments {
    // Filled by convert_chunk from the first bound argument; it is read only inside the same call,
    // before the function returns.
    std::span<const std::uint8_t> chunk;
    std::vector<std::uint64_t> shape;
    std::string dtype;
};

// Every names table below starts with chunk, shape and dtype, so slots 0 to 2 hold them. The &&
// chain stops at the first failing converter, so exactly one exception is pending on a false
// return.
bool convert_common(std::span<PyObject*> bound, CommonArguments& common) {
    return convert_chunk(bound[0], common.chunk) && convert_shape(bound[1], common.shape) &&
           convert_text(bound[2], "dtype", common.dtype);
}

// The order fixes the indexes into `bound`. With 3 positional, the first three may be passed by
// position or keyword and the last four only by keyword, e.g. htj2k_encode(b, (4, 4), "uint8",
// xy_levels=3) fills bound[3].
constexpr std::array<const char*, 7> kHtj2kEncodeNames{"chunk",       "shape",      "dtype", "xy_levels",
                                                        "reversible", "progression", "index"};
constexpr std::array<const char*, 3> kHtj2kDecodeNames{"chunk", "shape", "dtype"};
// Shared by both zfp functions; slots 3 to 7 are all keyword-only.
constexpr std::array<const char*, 8> kZfpNames{"chunk", "shape",     "dtype",     "mode",
                                               "rate",  "tolerance", "precision", "dims"};

// Registered METH_NOARGS, so the second argument is always null.
PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(QUARVEL_VERSION); }

PyObject* htj2k_encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature sig{"htj2k_encode()", kHtj2kEncodeNames, 3, 3};
    // Value-initialised to null, so an optional argument the caller left out stays null and its
    // default is kept. The slots hold borrowed references.
    std::array<PyObject*, kHtj2kEncodeNames.size()> bound{};
    if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;

    CommonArguments common;
    Htj2kOptions options;
    // Staged as uint64 because convert_unsigned writes that width; it starts at the options'
    // default, so it is unchanged when xy_levels is not given.
    std::uint64_t xy_levels = options.xy_levels;
    if (!convert_common(bound, common)) return nullptr;
    // The limit of 255 makes the narrowing cast below lossless: xy_levels=300 raises OverflowError
    // instead of wrapping to 44.
    if (bound[3] != nullptr && !convert_unsigned(bound[3], "xy_levels", 255, xy_levels)) return nullptr;
    if (bound[4] != nullptr && !convert_bool(bound[4], "reversible", options.reversible)) return nullptr;
    if (bound[5] != nullptr && !convert_text(bound[5], "progression", options.progression)) return nullptr;
    if (bound[6] != nullptr && !convert_bool(bound[6], "index", options.index)) return nullptr;
    // Done only after every conversion has succeeded, so options are never half-applied when an
    // error returns early.
    options.xy_levels = static_cast<std::uint8_t>(xy_levels);

    // The dtype is checked after the options, so a bad option is reported before an unknown dtype.
    Htj2kElementType type{};
    if (!lookup_htj2k_dtype(common.dtype, type)) return nullptr;
    // The lambda captures locals by reference; run_codec calls it before returning, so common,
    // type and options outlive it. It runs with the interpreter lock released, so it touches only
    // the converted C++ values.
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
    // The callee name is the caller's, so binding errors name qv_zfp_encode() or qv_zfp_decode()
    // as called.
    const Signature sig{callee, kZfpNames, 3, 3};
    std::array<PyObject*, kZfpNames.size()> bound{};
    // Mode is converted only when given, keeping ZfpOptions' default otherwise. The optional
    // converters accept null and None themselves, leaving the field empty. Precision is capped at
    // UINT32_MAX and dims at 255, and the dtype lookup comes last.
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
    // Same by-reference capture as htj2k_encode: the locals live until run_codec returns.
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
    // The double cast goes through a generic function pointer to store a fastcall function in a
    // PyCFunction slot. The METH_FASTCALL | METH_KEYWORDS flags tell the interpreter the real
    // signature to call it with.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;

// The "name(...)\n--\n\n" prefix of each docstring is what the interpreter turns into
// __text_signature__. The null entry ends the table, both for the interpreter and for the __all__
// loop in create_module.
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

// Process-wide; it holds its own reference, so the module object is never freed once created.
PyObject* cached_module = nullptr;
// -1 means no owner yet; interpreter IDs are non-negative, with the main interpreter being 0.
std::int64_t owner_interpreter = -1;

// Each Ref drops its object on every early return, so a failure part-way leaks neither the module
// nor the list.
PyObject* create_module() {
    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    Ref all(PyList_New(0));
    if (!all) return nullptr;
    // Builds __all__ from the method table in its order: version, htj2k_encode, htj2k_decode,
    // qv_zfp_encode, qv_zfp_decode.
    for (const PyMethodDef* method = methods; method->ml_name != nullptr; ++method) {
        Ref name(PyUnicode_FromString(method->ml_name));
        if (!name || PyList_Append(all.get(), name.get()) < 0) return nullptr;
    }
    // PyModule_AddObjectRef does not steal, so `all` still drops its own reference at scope exit.
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    // Ownership of the new module passes to the caller.
    return module.release();
}

}  // namespace
}  // namespace quarvel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarvel() {
    using namespace quarvel;
    // Read on every init, because with m_size 0 a re-import runs this function again.
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (cached_module != nullptr) {
        // A different interpreter may not share the module object cached by the first, so the
        // import fails with ImportError.
        if (interpreter != owner_interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "quarvel._quarvel cannot be loaded in more than one interpreter per process");
            return nullptr;
        }
        // The cache keeps its reference; the caller receives a new one to the same object.
        Py_INCREF(cached_module);
        return cached_module;
    }
    PyObject* module = create_module();
    if (module == nullptr) return nullptr;
    cached_module = module;
    owner_interpreter = interpreter;
    // The module now has two references: the one returned and the cache's, which is never dropped.
    Py_INCREF(cached_module);  // the cache's own reference
    return module;
}
