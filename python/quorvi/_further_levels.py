"""The absorbed columns after the first on a chunked back end (Dask, Spark):
dense indicator columns of their levels, made inside each chunk's task
beside its features (never for all rows at once), so that the engine's chunked
absorbed plan eliminates the first column's levels and solves for these with
the features. Every column of the system is then dense, and the robust sums
the plan forms (each column less its level's means) serve every covariance
type. Each column is coded over the rows kept, its first level with rows
the reference (no indicator), as in memory; an indicator of a level that no
row links to the others' groups is dropped by the solve as dependent, which
gives the rank of the dummy design."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import _absorb, _native

# The most levels of the absorbed columns after the first together: their
# indicators enter every chunk's system (q × q) and its cross block with the
# first column's levels (L × q), so the system stays small.
FURTHER_LEVELS = 1000


def check_further_levels(names: list[str], n_levels: list[int], where: str) -> None:
    """The cap on the further columns' levels (names and n_levels in the
    fit's order, the eliminated column first), checked once the levels are
    known and before any pass over the features."""
    further = sum(n_levels[1:])
    if further > FURTHER_LEVELS:
        raise ValueError(
            f"absorb= on a {where} takes at most {FURTHER_LEVELS:,} levels together in the absorbed "
            f"columns after the one of most levels ({names[0]!r}, {n_levels[0]:,} levels): "
            + ", ".join(
                f"{name!r} has {count:,}" for name, count in zip(names[1:], n_levels[1:], strict=True)
            )
            + f", {further:,} in all (their indicators enter every chunk's system). Fit in memory, where they "
            "are solved for by iterations, or absorb fewer columns."
        )


def check_dummy_columns(cov_type: str, width: int) -> None:
    """The cap on the categorical features' dummy columns, which a robust
    fit beside absorbed levels makes dense in each chunk's task: checked
    once their levels with rows are known, before the fit's passes."""
    if width > FURTHER_LEVELS:
        raise ValueError(
            f"cov_type={cov_type!r} beside absorbed columns on a Dask DataFrame gives the categorical features "
            f"to each chunk's sums as dense dummy columns, at most {FURTHER_LEVELS:,}; they have {width:,}. "
            "Use cov_type='nonrobust', absorb the categorical column of most levels, or fit in memory."
        )


@dataclass(frozen=True)
class FurtherLevels:
    """Per further column (in the fit's order), each level's indicator
    among the system's first columns (-1: none, the reference or a level
    without rows kept), and the levels with rows kept."""

    positions: list[npt.NDArray[np.int32]]
    present: list[npt.NDArray[np.intp]]

    @property
    def width(self) -> int:
        return sum(max(len(levels) - 1, 0) for levels in self.present)


def further_levels(level_weights: list[npt.NDArray[np.float64]]) -> FurtherLevels:
    """The indicators of the further columns from their level weights over
    the rows kept."""
    positions, present = [], []
    start = 0
    for weights in level_weights:
        levels = np.flatnonzero(weights > 0)
        position = np.full(len(weights), -1, dtype=np.int32)
        position[levels[1:]] = np.arange(start, start + len(levels) - 1, dtype=np.int32)
        start += max(len(levels) - 1, 0)
        positions.append(position)
        present.append(levels)
    return FurtherLevels(positions, present)


def indicator_columns(codes: list[Any], levels: FurtherLevels) -> npt.NDArray[np.float64]:
    """A chunk's indicator columns (rows × width, column-major as the
    engine's dense blocks read them)."""
    n_rows = len(codes[0]) if codes else 0
    columns = np.zeros((n_rows, levels.width), order="F")
    rows = np.arange(n_rows)
    for column, position in zip(codes, levels.positions, strict=True):
        at = position[np.asarray(column)]
        has = at >= 0
        columns[rows[has], at[has]] = 1.0
    return columns


def further_columns(
    names: list[str],
    levels: list[npt.NDArray[Any]],
    further: FurtherLevels,
    coefficients: npt.NDArray[np.float64],
    dropped: list[int],
    separated: list[int],
    limits: list[npt.NDArray[np.int32]],
) -> list[_absorb.AbsorbedColumn]:
    """The further columns as the fit learned them, from the system's
    first coefficients (their indicators'): the reference's effect 0, a
    level without rows kept NaN, and a level dropped as dependent 0 (a
    normalisation of its group, as in memory)."""
    columns = []
    for j, (position, present) in enumerate(zip(further.positions, further.present, strict=True)):
        effects = np.full(len(levels[j]), np.nan)
        at = position[present]
        effects[present] = np.where(at >= 0, coefficients[np.maximum(at, 0)], 0.0)
        effects[present[np.isin(at, dropped)]] = 0.0
        column = _absorb.AbsorbedColumn(
            names[j], levels[j], effects, int(present[0]) if len(present) else 0, separated[j], len(present)
        )
        if limits[j].any():
            column = _absorb.AbsorbedColumn(
                column.name,
                column.levels,
                column.effects,
                column.reference,
                column.separated_levels,
                column.kept_levels,
                limits[j],
            )
        columns.append(column)
    return columns


def features_result(result: _native.FitResult, m: int, q: int) -> _native.FitResult:
    """The result of the features alone: the system's last q parameters
    (its first m are the further columns' indicators)."""
    if m == 0:
        return _absorb.cut_to_features(result, q)
    return result.replace(
        coefficients=np.asarray(result.coefficients)[m:],
        covariance=np.asarray(result.covariance)[m:, m:],
        last_pass_coefficients=np.asarray(result.last_pass_coefficients)[m:],
        dropped=[d - m for d in result.dropped if d >= m],
    )


def distinct_rows(codes: list[Any], weights: Any) -> npt.NDArray[np.int64]:
    """A chunk's distinct rows of levels (of positive weight) of the columns codes."""
    stacked = np.column_stack([np.asarray(column, dtype=np.int64) for column in codes])
    if weights is not None:
        stacked = stacked[np.asarray(weights) > 0]
    distinct: npt.NDArray[np.int64] = pd.DataFrame(stacked).drop_duplicates().to_numpy()
    return distinct


def ranked_absorption(
    absorption: _absorb.Absorption,
    ordered: list[_absorb.AbsorbedColumn],
    m: int,
    result: Any,
    gathered_rows: Callable[[list[int]], npt.NDArray[np.int64]],
) -> _absorb.Absorption:
    """The absorption with the rank of its dummy design: the first column's
    levels kept and the indicators the solve kept (those it dropped depend
    on the others: levels in groups that no row links). Of the columns not
    nested in the clusters, for a small-sample factor: the same when none is
    nested, one column's levels kept when one is counted; for two or more
    of three or more, the in-memory rank (_absorb.level_rank) of their
    distinct rows of levels, which gathered_rows(ranks) brings from the
    chunks (distinct_rows of each, stacked; a row's copies add nothing to
    the rank)."""
    rank = ordered[0].kept_levels + m - len([d for d in result.dropped if d < m])
    chosen = [rank for rank, column in enumerate(ordered) if column.name not in absorption.nested]
    counted_rank = rank
    exact = True
    if len(chosen) == 1:
        counted_rank = ordered[chosen[0]].kept_levels
    elif chosen and len(chosen) < len(ordered):
        rows = pd.DataFrame(gathered_rows(chosen)).drop_duplicates().to_numpy()
        counted_rank, exact = _absorb.level_rank(
            [rows[:, j] for j in range(len(chosen))], [len(ordered[rank].levels) for rank in chosen], None
        )
    return dataclasses.replace(absorption, rank=rank, counted_rank=counted_rank, rank_is_bound=not exact)


def level_cluster_pairs(codes: list[Any], labels: list[Any], weights: Any) -> list[list[Any]]:
    """A chunk's distinct (level, cluster label) pairs over its rows of
    positive weight, per absorbed column (codes) and clustering (labels)."""
    counted = np.ones(len(codes[0]), dtype=bool) if weights is None else np.asarray(weights) > 0
    return [
        [
            pd.DataFrame({"level": column[counted], "label": np.asarray(cluster)[counted]}).drop_duplicates()
            for cluster in labels
        ]
        for column in codes
    ]


def nested_ranks(chunk_pairs: list[list[list[Any]]], n_columns: int) -> list[int]:
    """The columns (their ranks) every level of which has its rows of
    positive weight in one cluster of the first or the second clustering,
    from the chunks' level_cluster_pairs in chunk order."""
    nested = []
    for rank in range(n_columns):
        for j in range(min(2, len(chunk_pairs[0][rank]))):
            frame = pd.concat([chunk[rank][j] for chunk in chunk_pairs]).drop_duplicates()
            if frame.groupby("level")["label"].nunique().max() <= 1:
                nested.append(rank)
                break
    return nested
