"""The absorbed levels of one outcome on a Dask DataFrame: the rounds of
_level_separation, each column's level sums over the rows kept formed by
one graph of every chunk's sums, added in a tree in chunk order."""

from __future__ import annotations

from typing import Any

from dask.base import compute
from dask.delayed import Delayed, delayed

from .._level_separation import (
    Kept,
    LevelSums,
    Separation,
    add_level_sums,
    chunk_level_sums,
    per_column,
    separation_rounds,
)
from ._reduction import FAN_IN


def separation(
    codes: list[list[Delayed]], y: list[Any], weights: list[Any], positive: Any, n_levels: list[int]
) -> Separation:
    """The rounds over the columns whose per-chunk codes are codes[j]."""

    def level_sums(kept: Kept) -> list[LevelSums]:
        masks = delayed(kept, pure=True)
        parts = [
            delayed(chunk_level_sums, pure=True)(
                [column[index] for column in codes], y_chunk, w, positive, masks, n_levels
            )
            for index, (y_chunk, w) in enumerate(zip(y, weights, strict=True))
        ]
        (flat,) = compute(_tree(parts))
        return per_column(flat, len(n_levels))

    return separation_rounds(level_sums, n_levels)


def _tree(parts: list[Delayed]) -> Delayed:
    while len(parts) > 1:
        parts = [
            delayed(add_level_sums, pure=True)(*parts[first : first + FAN_IN])
            for first in range(0, len(parts), FAN_IN)
        ]
    return parts[0]
