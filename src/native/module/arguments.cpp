/*
 * Binds and converts the Python arguments of the module's native calls. bind_arguments places
 * positional and keyword values into one borrowed slot per signature name and raises Python-style
 * TypeErrors for extra, unknown, repeated or missing arguments. The converters then turn each
 * bound object into a C++ value; each returns false with an exception set. A TypeError raised
 * while converting is re-raised as "argument 'name': ...", chained to the original. Buffers are
 * held through BufferArgument, and dtype strings map to element types through two exact-match
 * tables.
 */
#include "module/arguments.hpp"

#include <array>
#include <string_view>

namespace quarvel {
namespace {

// Used only while building error messages, so each failure is cleared and falls back to "object"
// rather than leaving a second exception pending; the returned string copies the UTF-8 text, so it
// outlives `name`.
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

std::string quoted_list(const std::vector<std::string>& names) {
    // One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c': the serial ", and "
    // appears only before the last of three or more.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

// Fills `bound` (one borrowed slot per name, null when not given).

// Re-raises a pending TypeError as "argument '{name}': {reason}", chained to

// the original; any other pending exception (OverflowError) stays as it is.

void prefix_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the error indicator, and normalizing makes `value` an exception instance;
    // the traceback is attached to that instance so it survives as the cause.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref cause_type(type);
    Ref cause(value);
    Ref cause_traceback(traceback);
    if (cause_traceback) PyException_SetTraceback(cause.get(), cause_traceback.get());

    // If any step below fails, that call's own exception is left pending in place of the prefixed
    // one.
    Ref reason(PyObject_Str(cause.get()));
    if (!reason) return;
    Ref text(PyUnicode_FromFormat("argument '%s': %U", name, reason.get()));
    if (!text) return;
    Ref wrapped(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!wrapped) return;
    PyException_SetCause(wrapped.get(), cause.release());  // steals the reference
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

// Always returns false, so callers can write `return raise_kind_error(...)`; e.g. "argument
// 'chunk': expected bytes, got int".
bool raise_kind_error(const char* name, const char* expected, PyObject* object) {
    PyErr_Format(PyExc_TypeError, "expected %s, got %s", expected, type_name(object).c_str());
    prefix_type_error(name);
    return false;
}

// Converts each item of a sequence (never a str) with `convert`, which
// returns false with an exception set.
template <class Convert>
bool convert_items(PyObject* object, const char* name, const char* expected, Convert&& convert) {
    // str is refused even though it is a sequence, so "abc" is not taken as three items. Items
    // converted before a failing one stay in the caller's container.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) return raise_kind_error(name, expected, object);
    Ref iterator(PyObject_GetIter(object));
    if (!iterator) {
        prefix_type_error(name);
        return false;
    }
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        Ref item(raw);
        if (!convert(item.get())) return false;
    }
    if (PyErr_Occurred()) {
        prefix_type_error(name);
        return false;
    }
    return true;
}

// An integer through __index__, range-checked; OverflowError keeps its own text.

// NumPy's boolean scalar, recognised without importing NumPy.

bool is_numpy_bool(PyObject* object) {
    // The built-in bool's type has __module__ "builtins", so it fails here; convert_bool tests
    // PyBool_Check first.
    const std::string name = type_name(object);
    if (name != "bool" && name != "bool_") return false;
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// dtype tables: exact, case-sensitive matches only.
template <class Type>
struct DtypeName {
    std::string_view text;
    Type type;
};

// Keys are bare codes, byte-order-prefixed codes ('|' on one-byte types, '<' on wider ones) and
// full names; any other spelling, such as '>u2', is refused by lookup_dtype.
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
    // The dtype text is passed as the %s argument, never as the format, so user text cannot inject
    // format directives.
    PyErr_Format(PyExc_ValueError, refusal, dtype.c_str());
    return false;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> bound) {
    // Precondition: `bound` has a slot per signature name and every slot is null on entry; the
    // duplicate and missing checks below rely on that.
    const auto given = static_cast<std::size_t>(nargs);
    if (given > sig.positional) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", sig.callee,
                     sig.positional, given, given == 1 ? "was" : "were");
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) bound[i] = args[i];

    // In the vectorcall layout the keyword values follow the positional ones, so the k-th
    // keyword's value is args[nargs + k].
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
        // A keyword that names a slot already filled by position lands here, e.g. f(1, x=2) when x
        // is the first name.
        if (bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.callee,
                         sig.names[slot]);
            return false;
        }
        bound[slot] = args[nargs + k];
    }

    std::vector<std::string> missing;
    // Only the first sig.required slots are mandatory; with slots 0 and 1 empty this reports "f
    // missing 2 required positional arguments: 'x' and 'y'".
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

bool convert_chunk(PyObject* object, std::span<const std::uint8_t>& chunk) {
    if (!PyBytes_Check(object)) return raise_kind_error("chunk", "bytes", object);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
    // The span borrows the bytes object's internal storage and is valid only while that object
    // lives; bytes subclasses also pass the check.
    chunk = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
    return true;
}

bool convert_unsigned(PyObject* object, const char* name, std::uint64_t limit, std::uint64_t& value) {
    // Accepts any object with __index__; a negative value makes PyLong_AsUnsignedLongLong raise
    // OverflowError, which is left without the argument prefix.
    Ref index(PyNumber_Index(object));
    if (!index) {
        prefix_type_error(name);
        return false;
    }
    value = PyLong_AsUnsignedLongLong(index.get());
    if (PyErr_Occurred()) return false;
    // E.g. limit 255 and value 300 raise "name value 300 is greater than maximum 255".
    if (value > limit) {
        PyErr_Format(PyExc_OverflowError, "%s value %llu is greater than maximum %llu", name,
                     static_cast<unsigned long long>(value), static_cast<unsigned long long>(limit));
        return false;
    }
    return true;
}

bool convert_unsigned_list(PyObject* object, const char* name, std::vector<std::uint64_t>& values) {
    return convert_items(object, name, "a sequence of integers", [&](PyObject* item) {
        std::uint64_t value = 0;
        if (!convert_unsigned(item, name, UINT64_MAX, value)) return false;
        values.push_back(value);
        return true;
    });
}

bool convert_shape(PyObject* object, std::vector<std::uint64_t>& shape) {
    return convert_unsigned_list(object, "shape", shape);
}

bool BufferArgument::acquire(PyObject* object, const char* name, bool writable) {
    // PyBUF_SIMPLE and PyBUF_WRITABLE both request a contiguous buffer; held_ records that view_
    // now holds a buffer from the exporter.
    if (PyObject_GetBuffer(object, &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) == 0) {
        held_ = true;
        return true;
    }
    // A buffer of the wrong kind (read-only, not contiguous) is a wrong
    // argument kind too.
    if (PyErr_ExceptionMatches(PyExc_BufferError)) {
        PyErr_Clear();
        return raise_kind_error(name, writable ? "a writable C-contiguous buffer" : "a C-contiguous buffer", object);
    }
    // Objects without the buffer protocol raise TypeError, which gets the argument prefix here.
    prefix_type_error(name);
    return false;
}

bool convert_buffer_list(PyObject* object, const char* name, std::deque<BufferArgument>& held) {
    // A deque keeps earlier elements in place as new ones are added, so views already acquired are
    // not moved.
    return convert_items(object, name, "a sequence of buffers",
                         [&](PyObject* item) { return held.emplace_back().acquire(item, name, false); });
}

bool convert_text(PyObject* object, const char* name, std::string& text) {
    if (!PyUnicode_Check(object)) return raise_kind_error(name, "str", object);
    Py_ssize_t size = 0;
    // The size is the UTF-8 byte count, so embedded NUL characters are kept; strings that cannot
    // be encoded, such as lone surrogates, fail with an exception set.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    text.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool convert_bool(PyObject* object, const char* name, bool& value) {
    // Only Python and NumPy booleans pass; the integers 0 and 1 are refused.
    if (!PyBool_Check(object) && !is_numpy_bool(object)) return raise_kind_error(name, "bool", object);
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    value = truth == 1;
    return true;
}

bool convert_optional_double(PyObject* object, const char* name, std::optional<double>& value) {
    // A missing argument and None both leave `value` as the caller set it.
    if (object == nullptr || object == Py_None) return true;
    const double converted = PyFloat_AsDouble(object);
    // -1.0 is also a valid result, so only a pending exception marks failure; PyFloat_AsDouble
    // accepts objects with __float__ or __index__.
    if (converted == -1.0 && PyErr_Occurred()) {
        prefix_type_error(name);
        return false;
    }
    value = converted;
    return true;
}

bool lookup_htj2k_dtype(const std::string& dtype, Htj2kElementType& type) {
    return lookup_dtype(kHtj2kDtypes, dtype, "htj2k has no integer path for dtype %s", type);
}

bool lookup_zfp_dtype(const std::string& dtype, ZfpElementType& type) {
    return lookup_dtype(kZfpDtypes, dtype, "zfp has no path for dtype %s", type);
}

}  // namespace quarvel
