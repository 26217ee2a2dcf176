"""The absorbed levels of one outcome on a chunked back end (Dask, Spark),
dropped as in memory (_absorb.drop_separated): over the columns in the
fit's order, a column's levels whose kept rows of positive weight are all 0
or all 1 dropped with their rows, repeated until a whole sweep drops
nothing. Each column's decision reads its level sums over the rows the
earlier decisions kept, so that the levels dropped, their order (the
limits' steps) and the levels left without rows are those of the in-memory
fit. The back end supplies the level sums of every column at once over the
rows a set of kept levels leaves (a graph, a job); they are formed again
only when a column is to be decided after another has dropped something
(usually once or twice in all, never with one column).
NumPy only: the chunks' sums here are those of every back end, bit for bit."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _absorb

# Per column: Σ s, Σ s y and the rows of positive weight, per level.
LevelSums = tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]
Kept = list[npt.NDArray[np.bool_]]


@dataclass
class Separation:
    """What the rounds found, per column in the fit's order: the levels
    kept, the limits of those dropped (_absorb.limits_of), and the level
    sums over the rows kept in the end; the rows of positive weight
    dropped; and how many times the sums were formed after the first."""

    kept: Kept
    limits: list[npt.NDArray[np.int32]]
    sums: list[LevelSums]
    separated_rows: int
    rounds: int = 0

    @property
    def any(self) -> bool:
        return not all(levels.all() for levels in self.kept)


def separation_rounds(
    level_sums: Callable[[Kept], list[LevelSums]], n_levels: list[int], first: list[LevelSums] | None = None
) -> Separation:
    """The rounds over the columns, level_sums(kept) giving every column's
    sums over the rows the kept levels leave; first, those over every row
    where the back end has them already (one column then needs no more)."""
    kept = [np.ones(count, dtype=bool) for count in n_levels]
    limits = [np.zeros(count, dtype=np.int32) for count in n_levels]
    rounds = 0
    if first is None:
        first = level_sums([levels.copy() for levels in kept])
    sums = list(first)
    # The columns whose sums no longer hold for the rows kept. A column's
    # own sums after it dropped levels are those with the dropped levels'
    # entries at 0 (its other levels keep their rows), bit for bit: one
    # column needs no sums after the first.
    stale: set[int] = set()
    step = 0
    changed = True
    while changed:
        changed = False
        for j in range(len(n_levels)):
            if j in stale:
                sums, stale = level_sums([levels.copy() for levels in kept]), set()
                rounds += 1
            total, positives, counted = sums[j]
            separated = (total > 0) & ((positives == 0) | (positives == total))
            if separated.any():
                kept[j] &= ~separated
                step += 1
                limits[j][separated] = _absorb.limits_of(total, positives, step)[separated]
                sums[j] = (
                    np.where(separated, 0.0, total),
                    np.where(separated, 0.0, positives),
                    np.where(separated, 0.0, counted),
                )
                stale = set(range(len(n_levels))) - {j}
                changed = True
    counted_before, counted_after = float(first[0][2].sum()), float(sums[0][2].sum())
    return Separation(kept, limits, sums, round(counted_before - counted_after), rounds)


def rows_kept(codes: list[Any], kept: Kept) -> npt.NDArray[np.bool_]:
    """A chunk's rows whose level of every column is kept."""
    rows = np.ones(len(codes[0]), dtype=bool)
    for column, levels in zip(codes, kept, strict=True):
        rows &= levels[column]
    return rows


def kept_weights(codes: list[Any], weights: Any, kept: Kept) -> npt.NDArray[np.float64]:
    """A chunk's weights with the rows of dropped levels at 0 (a copy)."""
    w = np.ones(len(codes[0])) if weights is None else np.array(weights, dtype=np.float64, copy=True)
    w[~rows_kept(codes, kept)] = 0.0
    return w


def chunk_level_sums(
    codes: list[npt.NDArray[np.int32]],
    y: Any,
    weights: Any,
    positive: Any,
    kept: Kept,
    n_levels: list[int],
) -> tuple[npt.NDArray[np.float64], ...]:
    """A chunk's level sums of every column over its rows kept, flat (three
    arrays per column)."""
    w = np.ones(len(codes[0])) if weights is None else np.asarray(weights, dtype=np.float64)
    w = np.where(rows_kept(codes, kept), w, 0.0)
    y01 = (np.asarray(y) == positive).astype(np.float64)
    sums: list[npt.NDArray[np.float64]] = []
    for column, count in zip(codes, n_levels, strict=True):
        sums += [
            np.bincount(column, weights=w, minlength=count).astype(np.float64, copy=False),
            np.bincount(column, weights=w * y01, minlength=count).astype(np.float64, copy=False),
            np.bincount(column, weights=(w > 0).astype(np.float64), minlength=count).astype(
                np.float64, copy=False
            ),
        ]
    return tuple(sums)


def add_level_sums(*parts: Any) -> Any:
    """Level sums added left to right: the same order on every run."""
    total = [np.array(array, copy=True) for array in parts[0]]
    for part in parts[1:]:
        for mine, theirs in zip(total, part, strict=True):
            mine += theirs
    return tuple(total)


def per_column(flat: Any, n_columns: int) -> list[LevelSums]:
    """chunk_level_sums' flat arrays as each column's three."""
    return [(flat[3 * j], flat[3 * j + 1], flat[3 * j + 2]) for j in range(n_columns)]
