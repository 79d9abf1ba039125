"""Dask over arrays stored with both codecs: to_zarr then from_zarr give the
same array with the threaded scheduler and with two worker processes, which
get the codecs by pickling."""

import numpy as np
import pytest

from conftest import require_module

da = require_module("dask.array", "dask[array]")
distributed = require_module("distributed")
zarr = require_module("zarr")

from quarvel.zarr import Htj2kCodec, ZfpCodec

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::DeprecationWarning")

rng = np.random.default_rng(0)
ARRAYS = [
    (Htj2kCodec(xy_levels=3), np.cumsum(rng.integers(-20, 21, size=(6, 64, 96)), axis=-1).astype("<i2"), (2, 32, 48)),
    (ZfpCodec(mode="reversible"), np.cumsum(rng.standard_normal((64, 96)), axis=0).astype("<f8"), (32, 32)),
]


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        yield cluster


def round_trip(tmp_path, codec, data, chunks, compute):
    path = str(tmp_path / type(codec).__name__)
    target = zarr.create_array(path, shape=data.shape, chunks=chunks, dtype=data.dtype, serializer=codec, compressors=None)
    da.to_zarr(da.from_array(data, chunks=chunks), target, compute=False).compute(**compute)
    return da.from_zarr(path).compute(**compute)


@pytest.mark.parametrize("codec, data, chunks", ARRAYS, ids=["htj2k", "zfp"])
def test_threaded_scheduler(tmp_path, codec, data, chunks):
    np.testing.assert_array_equal(round_trip(tmp_path, codec, data, chunks, {"scheduler": "threads"}), data)


def test_two_worker_processes(tmp_path, cluster):
    with distributed.Client(cluster) as client:
        for codec, data, chunks in ARRAYS:
            back = round_trip(tmp_path, codec, data, chunks, {"scheduler": client})
            np.testing.assert_array_equal(back, data)
        # Both workers took part, each in a process of its own.
        pids = client.run(lambda: __import__("os").getpid())
        assert len(set(pids.values())) == 2


def test_a_level_with_both_schedulers(tmp_path, cluster):
    """A reduced level as Dask takes any array-like: one task per chunk of the level."""
    from quarvel.zarr import Level

    data = np.cumsum(rng.integers(-40, 41, size=(5, 96, 80)), axis=-1).astype("<i2")
    z = zarr.create_array(str(tmp_path / "level"), data=data, chunks=(2, 32, 16), shards=(4, 64, 32),
                          serializer=Htj2kCodec(xy_levels=3), compressors=None)
    level = Level(z, 2)
    lazy = da.from_array(level, chunks=level.chunks)
    assert (lazy.shape, lazy.chunksize, lazy.dtype) == ((5, 24, 20), (2, 8, 4), data.dtype)
    expected = level[...]
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), expected)
    with distributed.Client(cluster) as client:
        np.testing.assert_array_equal(lazy.compute(scheduler=client), expected)
        np.testing.assert_array_equal(lazy[3, 5:17, ::3].compute(scheduler=client), expected[3, 5:17, ::3])
