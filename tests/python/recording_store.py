"""A zarr store wrapper that records what reads ask of chunk and shard keys."""

from zarr.storage import WrapperStore


class RecordingStore(WrapperStore):
    """Records every request for bytes of a key under c/ as (key, byte
    range); sizes are asked of the store beneath, which answers without
    reading the value."""

    def __init__(self, store):
        super().__init__(store)
        self.requests = []

    async def get(self, key, prototype, byte_range=None):
        if key.startswith("c/"):
            self.requests.append((key, byte_range))
        return await self._store.get(key, prototype, byte_range)

    async def getsize(self, key):
        return await self._store.getsize(key)

    @property
    def ranges(self):
        """The byte ranges asked, in order."""
        return [byte_range for _, byte_range in self.requests]
