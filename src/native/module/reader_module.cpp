// The reader module, `quarvel._reader`: the planner and decoder of reads of
// htj2k chunks (some planes, at some level) for the package's own readers.
// It binds the chunk layer's reader with the same argument conversion and
// codec call as `_quarvel`, under the same 3.11 limited API.
#include <Python.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chunk/htj2k_reader.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "module/arguments.hpp"
#include "module/codec_call.hpp"

namespace quarvel {
namespace {

// The arguments both functions share: the chunk's head and size, its full
// shape, the level and the planes wanted.
struct ReadArguments {
    // Read-only buffer, released when the ReadArguments goes out of scope, which is after the
    // codec call has returned.
    BufferArgument head;
    std::uint64_t chunk_size = 0;
    std::vector<std::uint64_t> shape;
    // Range-checked to 255 by the callers, so the cast in read() is lossless.
    std::uint64_t level = 0;
    // Empty means every plane; None and a missing argument both leave it empty.
    std::optional<std::vector<std::uint64_t>> planes;

    // The returned PlaneRead's planes span points into `planes`, so it must not outlive this
    // object.
    PlaneRead read() const {
        PlaneRead read{shape, std::nullopt, static_cast<std::uint8_t>(level)};
        if (planes) read.planes = std::span<const std::uint64_t>(*planes);
        return read;
    }
};

bool convert_planes(PyObject* object, std::optional<std::vector<std::uint64_t>>& planes) {
    if (object == nullptr || object == Py_None) return true;
    // An empty vector is created first so convert_unsigned_list can fill it in place. On failure a
    // Python exception is already set.
    planes.emplace();
    return convert_unsigned_list(object, "planes", *planes);
}

// Each ByteRange becomes a (start, end) tuple of Python ints. If a tuple cannot be built, the Ref
// drops the partly filled list, whose unset slots are still null.
PyObject* new_range_list(const std::vector<ByteRange>& ranges) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        PyObject* range = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].start),
                                        static_cast<unsigned long long>(ranges[i].end));
        if (range == nullptr) return nullptr;
        // The index is in range on a fresh list, so the call cannot fail; the list owns the tuple
        // from here.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), range);  // steals the reference
    }
    return list.release();
}

constexpr std::array<const char*, 5> kPlanNames{"head", "chunk_size", "shape", "level", "planes"};

PyObject* plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Positional is the full count, so all five may be given by position; only planes is optional.
    const Signature sig{"plan()", kPlanNames, kPlanNames.size(), 4};
    std::array<PyObject*, kPlanNames.size()> bound{};
    if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
    ReadArguments a;
    // The converters run left to right and stop at the first failure. Shape and planes are filled
    // even though only read() uses them.
    if (!a.head.acquire(bound[0], "head", false) || !convert_unsigned(bound[1], "chunk_size", UINT64_MAX, a.chunk_size) ||
        !convert_shape(bound[2], a.shape) || !convert_unsigned(bound[3], "level", 255, a.level) ||
        !convert_planes(bound[4], a.planes)) {
        return nullptr;
    }
    // Planning reads the header and index only: no reason to release the lock.
    const Result<ReadPlan> planned = plan_plane_read(a.head.bytes(), a.chunk_size, a.read());
    // A planning error is raised as ValueError, like a codec error.
    if (!planned) return raise_codec_error(planned.error());
    Ref ranges(new_range_list(planned->ranges));
    if (!ranges) return nullptr;
    // "O" adds its own reference to the list, so the Ref still drops the one it holds when it goes
    // out of scope.
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(planned->head_needed), ranges.get());
}

constexpr std::array<const char*, 8> kDecodeNames{"head", "chunk_size", "shape", "dtype",
                                                  "level", "planes", "parts", "out"};

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // All eight may be given by position; the first five are required, and planes, parts and out
    // are optional.
    const Signature sig{"decode()", kDecodeNames, kDecodeNames.size(), 5};
    std::array<PyObject*, kDecodeNames.size()> bound{};
    if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
    ReadArguments a;
    std::string dtype;
    if (!a.head.acquire(bound[0], "head", false) || !convert_unsigned(bound[1], "chunk_size", UINT64_MAX, a.chunk_size) ||
        !convert_shape(bound[2], a.shape) || !convert_text(bound[3], "dtype", dtype) ||
        !convert_unsigned(bound[4], "level", 255, a.level) || !convert_planes(bound[5], a.planes)) {
        return nullptr;
    }
    // Passing None for parts means the same as leaving it out.
    const bool given_parts = bound[6] != nullptr && bound[6] != Py_None;
    // BufferArgument can be neither copied nor moved; the deque builds each in place and keeps
    // earlier elements where they are. The spans below point into the buffers each element holds.
    std::deque<BufferArgument> held;
    if (given_parts && !convert_buffer_list(bound[6], "parts", held)) return nullptr;
    std::vector<std::span<const std::uint8_t>> parts;
    for (const BufferArgument& part : held) parts.push_back(part.bytes());
    PyObject* const out_object = bound[7] != nullptr && bound[7] != Py_None ? bound[7] : nullptr;
    BufferArgument out;
    // Asked for writable, so a read-only object such as bytes is refused with a TypeError naming
    // out.
    if (out_object != nullptr && !out.acquire(out_object, "out", true)) return nullptr;
    Htj2kElementType type{};
    if (!lookup_htj2k_dtype(dtype, type)) return nullptr;

    const std::span<const std::uint8_t> head = a.head.bytes();
    // Without parts the head alone must be the chunk: with chunk_size 1000 and a 600-byte head
    // this raises ValueError, "... of 1000 bytes; it holds 600".
    if (!given_parts && head.size() != a.chunk_size) {
        return raise_codec_error(CodecError::invalid_argument(
            "without parts the head must be the whole chunk of " + std::to_string(a.chunk_size) +
            " bytes; it holds " + std::to_string(head.size())));
    }
    // Built once, before the call; its planes span stays valid because `a` lives until the
    // function returns.
    const PlaneRead read = a.read();
    // Runs with the interpreter lock released and reads only spans and locals captured by
    // reference. Those all live until run_codec or run_codec_into returns.
    const CodecCall codec = [&](OutputBuffer& target) {
        return given_parts ? decode_plane_read(head, a.chunk_size, parts, read, type, target)
                           : decode_chunk_read(head, read, type, target);
    };
    // With out, the result must be exactly out's size and out itself is returned; otherwise a new
    // bytes object is returned.
    return out_object != nullptr ? run_codec_into(out_object, out.writable(), codec) : run_codec(codec);
}

template <auto Function>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;

// The null entry ends the table.
PyMethodDef methods[] = {
    {"plan", fastcall<plan>(), kFastcallFlags,
     "plan(head, chunk_size, shape, level, planes=None)\n--\n\n"
     "Plans a read of an `htj2k` chunk of `chunk_size` bytes from its first bytes,\n"
     "`head`: the planes wanted (ascending plane numbers; all when None) at\n"
     "`level` (0 is full resolution, k halves y and x k times). Returns\n"
     "`(head_needed, ranges)`: a non-zero `head_needed` asks to plan again with\n"
     "that many first bytes; otherwise `ranges` lists the [start, end) byte\n"
     "ranges the read needs, merged where they touch. Every range lies inside\n"
     "the chunk."},
    {"decode", fastcall<decode>(), kFastcallFlags,
     "decode(head, chunk_size, shape, dtype, level, planes=None, parts=None, out=None)\n--\n\n"
     "Decodes a planned read: the planes wanted at `level`, in order, as native-\n"
     "endian elements in C order, each plane ceil(y / 2**level) x ceil(x / 2**level).\n"
     "`parts` holds the bytes of the plan's ranges, in order (any buffers); without\n"
     "it `head` is the whole chunk. The result goes into `out`, a writable buffer\n"
     "of exactly its size, which is returned, or into a new bytes object. The\n"
     "interpreter lock is released while decoding."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0, with no module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_reader",
    "The reader of `htj2k` chunks for the package's own readers. Registered as `quarvel._reader`.",
    0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quarvel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__reader() {
    // There is no cache or interpreter check here, so each call creates a fresh module object.
    return PyModule_Create(&quarvel::module_def);
}
