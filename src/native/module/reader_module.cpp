// The reader module, `quarvel._reader`: the native calls of the package's own
// readers and codec classes: the planner and decoder of reads of htj2k chunks
// (some planes, at some level), and both codecs over batches of whole chunks,
// run across a few threads with the interpreter lock released once per
// batch. It binds the chunk layer with the same argument conversion and codec
// call as `_quarvel`, under the same 3.11 limited API.
#include <Python.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chunk/htj2k_chunk.hpp"
#include "chunk/htj2k_reader.hpp"
#include "common/codec_error.hpp"
#include "common/codec_types.hpp"
#include "module/arguments.hpp"
#include "module/codec_call.hpp"
#include "zfp/zfp_chunk.hpp"

namespace quarvel {
namespace {

// The arguments both functions share: the chunk's head and size, its full
// shape, the level and the planes wanted.
struct ReadArguments {
    BufferArgument head;
    std::uint64_t chunk_size = 0;
    std::vector<std::uint64_t> shape;
    std::uint64_t level = 0;
    std::optional<std::vector<std::uint64_t>> planes;

    PlaneRead read() const {
        PlaneRead read{shape, std::nullopt, static_cast<std::uint8_t>(level)};
        if (planes) read.planes = std::span<const std::uint64_t>(*planes);
        return read;
    }
};

bool convert_planes(PyObject* object, std::optional<std::vector<std::uint64_t>>& planes) {
    if (object == nullptr || object == Py_None) return true;
    planes.emplace();
    return convert_unsigned_list(object, "planes", *planes);
}

PyObject* new_range_list(const std::vector<ByteRange>& ranges) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        PyObject* range = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].start),
                                        static_cast<unsigned long long>(ranges[i].end));
        if (range == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), range);  // steals the reference
    }
    return list.release();
}

constexpr std::array<const char*, 5> kPlanNames{"head", "chunk_size", "shape", "level", "planes"};

PyObject* plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature sig{"plan()", kPlanNames, kPlanNames.size(), 4};
    std::array<PyObject*, kPlanNames.size()> bound{};
    if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
    ReadArguments a;
    if (!a.head.acquire(bound[0], "head", false) || !convert_unsigned(bound[1], "chunk_size", UINT64_MAX, a.chunk_size) ||
        !convert_shape(bound[2], a.shape) || !convert_unsigned(bound[3], "level", 255, a.level) ||
        !convert_planes(bound[4], a.planes)) {
        return nullptr;
    }
    // Planning reads the header and index only: no reason to release the lock.
    const Result<ReadPlan> planned = plan_plane_read(a.head.bytes(), a.chunk_size, a.read());
    if (!planned) return raise_codec_error(planned.error());
    Ref ranges(new_range_list(planned->ranges));
    if (!ranges) return nullptr;
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(planned->head_needed), ranges.get());
}

constexpr std::array<const char*, 8> kDecodeNames{"head", "chunk_size", "shape", "dtype",
                                                  "level", "planes", "parts", "out"};

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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
    const bool given_parts = bound[6] != nullptr && bound[6] != Py_None;
    std::deque<BufferArgument> held;
    if (given_parts && !convert_buffer_list(bound[6], "parts", held)) return nullptr;
    std::vector<std::span<const std::uint8_t>> parts;
    for (const BufferArgument& part : held) parts.push_back(part.bytes());
    PyObject* const out_object = bound[7] != nullptr && bound[7] != Py_None ? bound[7] : nullptr;
    BufferArgument out;
    if (out_object != nullptr && !out.acquire(out_object, "out", true)) return nullptr;
    Htj2kElementType type{};
    if (!lookup_htj2k_dtype(dtype, type)) return nullptr;

    const std::span<const std::uint8_t> head = a.head.bytes();
    if (!given_parts && head.size() != a.chunk_size) {
        return raise_codec_error(CodecError::invalid_argument(
            "without parts the head must be the whole chunk of " + std::to_string(a.chunk_size) +
            " bytes; it holds " + std::to_string(head.size())));
    }
    const PlaneRead read = a.read();
    const CodecCall codec = [&](OutputBuffer& target) {
        return given_parts ? decode_plane_read(head, a.chunk_size, parts, read, type, target)
                           : decode_chunk_read(head, read, type, target);
    };
    return out_object != nullptr ? run_codec_into(out_object, out.writable(), codec) : run_codec(codec);
}

// ---------------------------------------------------------------------------
// Batches of whole chunks.

// One chunk of a batch: (chunk, shape, dtype) to encode, (chunk, shape,
// dtype, out) to decode into `out`.
template <class ElementType>
struct BatchItem {
    BufferArgument chunk;
    std::vector<std::uint64_t> shape;
    ElementType type{};
    BufferArgument out;
};

template <class ElementType>
using BatchItems = std::deque<BatchItem<ElementType>>;  // a deque keeps the held buffers in place

template <class ElementType>
using DtypeLookup = bool (*)(const std::string&, ElementType&);

template <class ElementType>
bool convert_batch_items(PyObject* object, bool with_out, DtypeLookup<ElementType> lookup,
                         BatchItems<ElementType>& items) {
    const char* expected = with_out ? "(chunk, shape, dtype, out) tuples" : "(chunk, shape, dtype) tuples";
    return convert_each(object, "items", expected, [&](PyObject* tuple) {
        if (!PyTuple_Check(tuple) || PyTuple_Size(tuple) != (with_out ? 4 : 3)) {
            return raise_kind_error("items", expected, tuple);
        }
        BatchItem<ElementType>& item = items.emplace_back();
        std::string dtype;
        return item.chunk.acquire(PyTuple_GetItem(tuple, 0), "items", false) &&
               convert_unsigned_list(PyTuple_GetItem(tuple, 1), "items", item.shape) &&
               convert_text(PyTuple_GetItem(tuple, 2), "items", dtype) && lookup(dtype, item.type) &&
               (!with_out || item.out.acquire(PyTuple_GetItem(tuple, 3), "items", true));
    });
}

template <class ElementType>
std::vector<std::span<std::uint8_t>> batch_targets(const BatchItems<ElementType>& items) {
    std::vector<std::span<std::uint8_t>> targets;
    targets.reserve(items.size());
    for (const auto& item : items) targets.push_back(item.out.writable());
    return targets;
}

constexpr std::array<const char*, 2> kDecodeBatchNames{"items", "threads"};
constexpr std::array<const char*, 4> kHtj2kEncodeBatchNames{"items", "threads", "xy_levels", "progression"};
constexpr std::array<const char*, 6> kZfpBatchNames{"items", "threads", "mode", "rate", "tolerance", "precision"};

// Binds a batch function's arguments and converts the two all of them take,
// `items` and `threads`; the options are left to the function.
template <class ElementType, std::size_t N>
bool bind_batch(const char* callee, std::span<const char* const, N> names, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, std::array<PyObject*, N>& bound, bool with_out, DtypeLookup<ElementType> lookup,
                BatchItems<ElementType>& items, std::uint64_t& threads) {
    const Signature sig{callee, names, 2, 2};
    return bind_arguments(sig, args, nargs, kwnames, bound) && convert_batch_items(bound[0], with_out, lookup, items) &&
           convert_unsigned(bound[1], "threads", UINT64_MAX, threads);
}

PyObject* htj2k_encode_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, kHtj2kEncodeBatchNames.size()> bound{};
    BatchItems<Htj2kElementType> items;
    std::uint64_t threads = 0;
    Htj2kOptions options;
    std::uint64_t xy_levels = options.xy_levels;
    if (!bind_batch("htj2k_encode_batch()", std::span(kHtj2kEncodeBatchNames), args, nargs, kwnames, bound, false,
                    lookup_htj2k_dtype, items, threads) ||
        (bound[2] != nullptr && !convert_unsigned(bound[2], "xy_levels", 255, xy_levels)) ||
        (bound[3] != nullptr && !convert_text(bound[3], "progression", options.progression))) {
        return nullptr;
    }
    options.xy_levels = static_cast<std::uint8_t>(xy_levels);
    return run_batch_to_bytes(items.size(), threads, [&](std::size_t i, OutputBuffer& out) {
        return htj2k_encode_chunk(items[i].chunk.bytes(), items[i].shape, items[i].type, options, out);
    });
}

PyObject* htj2k_decode_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, kDecodeBatchNames.size()> bound{};
    BatchItems<Htj2kElementType> items;
    std::uint64_t threads = 0;
    if (!bind_batch("htj2k_decode_batch()", std::span(kDecodeBatchNames), args, nargs, kwnames, bound, true,
                    lookup_htj2k_dtype, items, threads)) {
        return nullptr;
    }
    return run_batch_into(batch_targets(items), threads, [&](std::size_t i, OutputBuffer& out) {
        return decode_chunk_read(items[i].chunk.bytes(), PlaneRead{items[i].shape, std::nullopt, 0}, items[i].type, out);
    });
}

// Both zfp batch functions take the same parameters.
bool convert_zfp_batch(const char* callee, bool with_out, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, BatchItems<ZfpElementType>& items, std::uint64_t& threads,
                       ZfpOptions& options) {
    std::array<PyObject*, kZfpBatchNames.size()> bound{};
    return bind_batch(callee, std::span(kZfpBatchNames), args, nargs, kwnames, bound, with_out, lookup_zfp_dtype, items,
                      threads) &&
           (bound[2] == nullptr || convert_text(bound[2], "mode", options.mode)) &&
           convert_optional_double(bound[3], "rate", options.rate) &&
           convert_optional_double(bound[4], "tolerance", options.tolerance) &&
           convert_optional_unsigned(bound[5], "precision", UINT32_MAX, options.precision);
}

PyObject* zfp_encode_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BatchItems<ZfpElementType> items;
    std::uint64_t threads = 0;
    ZfpOptions options;
    if (!convert_zfp_batch("zfp_encode_batch()", false, args, nargs, kwnames, items, threads, options)) return nullptr;
    return run_batch_to_bytes(items.size(), threads, [&](std::size_t i, OutputBuffer& out) {
        return zfp_encode_chunk(items[i].chunk.bytes(), items[i].shape, items[i].type, options, out);
    });
}

PyObject* zfp_decode_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BatchItems<ZfpElementType> items;
    std::uint64_t threads = 0;
    ZfpOptions options;
    if (!convert_zfp_batch("zfp_decode_batch()", true, args, nargs, kwnames, items, threads, options)) return nullptr;
    return run_batch_into(batch_targets(items), threads, [&](std::size_t i, OutputBuffer& out) {
        return zfp_decode_chunk(items[i].chunk.bytes(), items[i].shape, items[i].type, options, out);
    });
}

template <auto Function>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;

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
    {"htj2k_encode_batch", fastcall<htj2k_encode_batch>(), kFastcallFlags,
     "htj2k_encode_batch(items, threads, *, xy_levels=5, progression=\"RPCL\")\n--\n\n"
     "Encodes a batch of chunks, each `items` entry a `(chunk, shape, dtype)`\n"
     "tuple (`chunk` any C-contiguous buffer of native-endian elements in C\n"
     "order), as `htj2k_encode` does, across up to `threads` threads with the\n"
     "interpreter lock released once. Returns a list: per chunk its container\n"
     "as bytes, or the exception its failure raises (not raised: every chunk\n"
     "runs and fails on its own)."},
    {"htj2k_decode_batch", fastcall<htj2k_decode_batch>(), kFastcallFlags,
     "htj2k_decode_batch(items, threads)\n--\n\n"
     "Decodes a batch of whole `htj2k` chunks, each `items` entry a\n"
     "`(chunk, shape, dtype, out)` tuple, into `out` (a writable buffer of\n"
     "exactly the chunk's size), across up to `threads` threads with the\n"
     "interpreter lock released once. Returns a list: per chunk None, or the\n"
     "exception its failure raises (not raised); a failed chunk's `out` holds\n"
     "unspecified bytes."},
    {"zfp_encode_batch", fastcall<zfp_encode_batch>(), kFastcallFlags,
     "zfp_encode_batch(items, threads, *, mode=\"reversible\", rate=None, tolerance=None, precision=None)\n--\n\n"
     "`htj2k_encode_batch` for the `zfp` codec, as `qv_zfp_encode` codes a chunk."},
    {"zfp_decode_batch", fastcall<zfp_decode_batch>(), kFastcallFlags,
     "zfp_decode_batch(items, threads, *, mode=\"reversible\", rate=None, tolerance=None, precision=None)\n--\n\n"
     "`htj2k_decode_batch` for the `zfp` codec, as `qv_zfp_decode` decodes a chunk."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_reader",
    "Native calls of the package's own readers and codec classes: reads of `htj2k` chunks and\n"
    "batches of whole chunks of both codecs. Registered as `quarvel._reader`.",
    0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quarvel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__reader() {
    return PyModule_Create(&quarvel::module_def);
}
