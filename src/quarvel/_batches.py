"""Gathering the chunks that the tasks of one event loop hand over into one
native batch call.

zarr hands a codec its chunks in batches of its `codec_pipeline.batch_size`,
1 by default, from many tasks that run concurrently on one event loop. The
chunks those tasks hand over while the loop is busy are gathered here and go
to the native batch function together, in one call in the loop's executor:
one hop to a worker thread per gathered batch instead of one per chunk, and
the chunks coded across the native call's own few threads. In one loop, at
most one gathered batch per function and options is running; the chunks
handed over meanwhile form the next one.
"""

from __future__ import annotations

import asyncio
import functools
from collections.abc import Callable, Hashable, Sequence
from typing import Any

# call(items, threads, **options) -> one result or exception object per item
BatchCall = Callable[..., list]


class _Gathered:
    """Items handed over for one batch, and the future of its results."""

    __slots__ = ("done", "items")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.items: list = []
        self.done: asyncio.Future = loop.create_future()


class _LoopBatches:
    """The batches of one event loop: those being gathered and those running,
    by (call, threads, options)."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.gathering: dict[Hashable, _Gathered] = {}
        self.running: set[Hashable] = set()


# By id of the loop, while it has batches. Each entry is read and changed on
# its own loop's thread only.
_loops: dict[int, _LoopBatches] = {}


async def run(call: BatchCall, items: Sequence, threads: int, options: tuple[tuple[str, Any], ...] = ()) -> list:
    """call(items, threads, **dict(options)), its items run together with those
    that other tasks of this loop hand over for the same call, threads and
    options meanwhile. Returns the results of `items`, in order."""
    loop = asyncio.get_running_loop()
    batches = _loops.get(id(loop))
    if batches is None or batches.loop is not loop:  # a loop that died with batches left its id behind
        batches = _loops[id(loop)] = _LoopBatches(loop)
    key = (call, threads, options)
    gathered = batches.gathering.get(key)
    if gathered is None:
        gathered = batches.gathering[key] = _Gathered(loop)
        if key not in batches.running:
            # Started once the tasks ready now have run and handed over theirs.
            loop.call_soon(_start, batches, key)
    start = len(gathered.items)
    gathered.items.extend(items)
    # Shielded: a task cancelled while waiting must not cancel the others' results.
    results = await asyncio.shield(gathered.done)
    return results[start : start + len(items)]


def _start(batches: _LoopBatches, key: Hashable) -> None:
    gathered = batches.gathering.pop(key)
    call, threads, options = key
    try:
        running = batches.loop.run_in_executor(None, functools.partial(call, gathered.items, threads, **dict(options)))
    except Exception as error:  # an executor shut down: the waiting tasks raise it
        _settle(gathered.done, error=error)
        _forget_if_idle(batches)
        return
    batches.running.add(key)
    running.add_done_callback(functools.partial(_finish, batches, key, gathered))


def _finish(batches: _LoopBatches, key: Hashable, gathered: _Gathered, running: asyncio.Future) -> None:
    batches.running.discard(key)
    if running.cancelled():
        gathered.done.cancel()
    elif running.exception() is not None:
        _settle(gathered.done, error=running.exception())
    else:
        _settle(gathered.done, result=running.result())
    if key in batches.gathering:
        _start(batches, key)
    _forget_if_idle(batches)


def _settle(done: asyncio.Future, *, result: Any = None, error: BaseException | None = None) -> None:
    if done.done():
        return
    if error is None:
        done.set_result(result)
        return
    done.set_exception(error)
    # Marked as seen: the tasks waiting for it raise it, and when all of
    # them were cancelled nobody needs to hear of it.
    done.exception()


def _forget_if_idle(batches: _LoopBatches) -> None:
    if not batches.gathering and not batches.running and _loops.get(id(batches.loop)) is batches:
        del _loops[id(batches.loop)]
