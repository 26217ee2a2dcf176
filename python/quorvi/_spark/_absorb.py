"""Absorbed columns (the formula's ``| firm + year``) on a Spark DataFrame,
as on Dask: the first pass (the job that persists the design) also brings
each partition's levels of every absorbed column with their weight sums by
outcome; the driver adds them in partition order into each column's levels
(sorted). The column of most levels is eliminated by the engine's absorbed
loop; the others' levels together are capped (FURTHER_LEVELS), refused
before the first update's job. The levels of one outcome are dropped over
the columns until none is left (_level_separation): with one column the
first pass settles it, with several each round after a drop is one small
job of level sums over the executors' copies. Then each update is one job,
whose tasks code their rows among the levels, give the further columns'
levels dense indicator columns beside the features (_further_levels, as a
Dask chunk does) and run the native chunk sums with the eliminated levels'
effects, returning the levels' weights, scores and (L, m + q) cross block
beside A and b."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from .. import _absorb, _design, _native
from .._absorbed_sandwich import meats_of_last
from .._covariance_types import NONROBUST, CovarianceType
from .._fitted import Fitted
from .._further_levels import (
    FurtherLevels,
    check_further_levels,
    distinct_rows,
    features_result,
    further_columns,
    further_levels,
    level_cluster_pairs,
    nested_ranks,
    ranked_absorption,
)
from .._level_separation import (
    Kept,
    LevelSums,
    Separation,
    add_level_sums,
    chunk_level_sums,
    kept_weights,
    per_column,
    separation_rounds,
)
from .._robust import MeatRequest, check_cluster_arguments, check_cluster_count
from ._fit import Levels, PassSettings, SparkPasses, checked_design
from ._frames import SparkFrames
from ._levels import LevelTotals
from ._persisted import LABEL, WEIGHT, _column, _names, cluster_name, persisted_design

if TYPE_CHECKING:
    from .._fit_spec import FitSpec


def check_absorbed(names: list[str]) -> None:
    """What the Spark fit refuses of the absorbed columns' names alone:
    nothing (the cap on their levels needs them counted, fit_absorbed_spark)."""


class AbsorbedPasses(SparkPasses):
    """The engine's absorbed loop's source: each pass at the coefficients
    and the levels' effects the plan gives, one Spark job."""

    def __init__(
        self, persisted: Any, settings: PassSettings, kind: CovarianceType, partitions: list[int]
    ) -> None:
        super().__init__(persisted, settings, kind, partitions)
        # A robust pass's levels, at the step the last update was solved from.
        self.level_means: npt.NDArray[np.float64] | None = None
        self.inverse_level_weights: npt.NDArray[np.float64] | None = None

    def __call__(
        self,
        beta: npt.NDArray[np.float64],
        with_statistics: bool,
        with_meat: bool = False,
        effects: npt.NDArray[np.float64] | None = None,
    ) -> Any:
        robust = with_meat and self.kind.robust
        assert self.settings.levels is not None
        levels = dataclasses.replace(
            self.settings.levels,
            effects=None if effects is None else np.asarray(effects, dtype=np.float64),
            level_means=self.level_means if robust else None,
            inverse_level_weights=self.inverse_level_weights if robust else None,
        )
        total = self.run(
            beta=np.asarray(beta, dtype=np.float64),
            with_statistics=with_statistics,
            kind=self.kind if robust else NONROBUST,
            inverse_information=self.inverse_information if robust else None,
            levels=levels,
            margins=False,
        )
        if robust:
            self._robust_total = total
            if self.kind.clustered:
                self.n_groups = [len(labels) for labels, _ in total["groups"]]
        return total

    def robust_pass(
        self,
        beta: npt.NDArray[np.float64],
        inverse_information: npt.NDArray[np.float64] | None,
        effects: npt.NDArray[np.float64] | None = None,
        level_means: npt.NDArray[np.float64] | None = None,
        inverse_level_weights: npt.NDArray[np.float64] | None = None,
    ) -> Any:
        if inverse_information is not None:
            self.inverse_information = np.asarray(inverse_information)
        self.level_means, self.inverse_level_weights = level_means, inverse_level_weights
        return self(beta, False, True, effects)


class _Without:
    """A partition's design frame without the absorbed columns, which the
    persisted design carries as labels of their own (a class, so that a job
    ships it by value)."""

    def __init__(self, function: Any, names: list[str]) -> None:
        self.function, self.names = function, names

    def __call__(self, part: pd.DataFrame) -> Any:
        return self.function(part).drop(columns=self.names)


class _PartitionLevels:
    """A partition's codes of the absorbed columns (in the fit's order),
    from which a task forms what the driver asks of them (a class, so that
    a job ships the levels once)."""

    def __init__(self, levels: Levels, kept: Kept, weighted: bool) -> None:
        self.levels, self.kept, self.weighted = levels, kept, weighted

    def codes_and_weights(self, table: Any) -> tuple[list[npt.NDArray[np.int32]], Any]:
        weights = _column(table, WEIGHT) if self.weighted else None
        return self.levels.codes(table), weights


class _LevelSums(_PartitionLevels):
    """A partition's level sums of every column over its rows kept."""

    def __init__(self, levels: Levels, kept: Kept, weighted: bool, positive: Any) -> None:
        super().__init__(levels, kept, weighted)
        self.positive = positive

    def __call__(self, table: Any, partition: int) -> Any:
        codes, weights = self.codes_and_weights(table)
        n_levels = [len(levels) for levels in self.kept]
        return chunk_level_sums(codes, _column(table, LABEL), weights, self.positive, self.kept, n_levels)


class _ClusterPairs(_PartitionLevels):
    """A partition's distinct (level, cluster) pairs of every column over
    its rows kept, per clustering."""

    def __init__(self, levels: Levels, kept: Kept, weighted: bool, n_clusters: int) -> None:
        super().__init__(levels, kept, weighted)
        self.n_clusters = n_clusters

    def __call__(self, table: Any, partition: int) -> Any:
        codes, weights = self.codes_and_weights(table)
        clusters = [_column(table, cluster_name(j)) for j in range(self.n_clusters)]
        return level_cluster_pairs(codes, clusters, kept_weights(codes, weights, self.kept))


class _DistinctRows(_PartitionLevels):
    """A partition's distinct rows of levels of the columns of the ranks chosen."""

    def __init__(self, levels: Levels, kept: Kept, weighted: bool, chosen: list[int]) -> None:
        super().__init__(levels, kept, weighted)
        self.chosen = chosen

    def __call__(self, table: Any, partition: int) -> Any:
        codes, weights = self.codes_and_weights(table)
        return distinct_rows([codes[rank] for rank in self.chosen], kept_weights(codes, weights, self.kept))


def fit_absorbed_spark(spec: FitSpec) -> _absorb.AbsorbedFit:
    """The fit of a formula's terms with its absorbed columns eliminated, as
    _absorb.fit makes it in memory; every check that needs no job first,
    and every check of the levels before the first update's job."""
    X, y, sample_weight, clusters, offset = spec.rows.unpacked()
    absorb, kind, penalty, link = spec.absorb, spec.covariance, spec.penalty, spec.link
    tol, max_iter, progress = spec.tol, spec.max_iter, spec.progress
    names = _absorb.check_fit_arguments(absorb, penalty)
    if not isinstance(X, SparkFrames) or not isinstance(y, SparkFrames):
        raise ValueError(
            "a Spark DataFrame's absorbed levels are its formula's '| fe' part: "
            "LogisticRegression(formula='y ~ x1 + x2 | firm').fit(df), or quorvi.logit('y ~ x1 + x2 | firm', df)."
        )
    check_cluster_arguments(kind, clusters)
    cluster_names = None if clusters is None else _names(clusters, "clusters", list(X.source.columns))
    if cluster_names is not None and len(cluster_names) not in (1, 2):
        raise ValueError(
            f"clusters must name one or two columns (one-way or two-way); it names {len(cluster_names)}."
        )
    rest = SparkFrames(X.source, _Without(X.function, names), X.meta.drop(columns=names))
    # The levels carry the intercept: the layout is learned with one (each
    # categorical's first level its reference), the sums made without it.
    layout = _design.learn_layout(rest.meta, True, count_levels=False)
    _absorb.check_robust_design(kind, layout, len(names))
    _absorb.check_chunked_robust_design(kind, layout, "Spark DataFrame")
    _absorb.check_features(len(layout.parameter_names()))
    column_names = {
        "sample_weight: missing or infinite": f"sample_weight column {sample_weight!r}",
        "sample_weight: negative": f"sample_weight column {sample_weight!r}",
        "offset": f"offset column {offset!r}",
        "labels": "the formula's left-hand side (the labels)",
        **{
            f"absorbed {j}: {what}": f"absorbed column {name!r}"
            for j, name in enumerate(names)
            for what in ("missing", "not integers")
        },
        **{f"clusters {j}": f"clusters column {column!r}" for j, column in enumerate(cluster_names or [])},
    }
    persisted, design = persisted_design(rest, y, sample_weight, offset, cluster_names, absorbed=names)
    with checked_design(persisted, design, column_names) as checked:
        if design.categories:
            layout = _design.keep_used_levels(layout, checked.used, True)
            _design.check_system_fits(layout, True)
        q = len(layout.parameter_names())
        _absorb.check_features(q)
        positive = checked.classes[1]
        totals = [LevelTotals.added(parts, positive) for parts in checked.levels]
        # The column of most levels is the one eliminated exactly (as in memory).
        order = sorted(range(len(names)), key=lambda j: -len(totals[j].levels))
        check_further_levels(
            [names[j] for j in order], [len(totals[j].levels) for j in order], "Spark DataFrame"
        )
        ordered = Levels(
            totals[order[0]].levels, columns=order, further=[totals[j].levels for j in order[1:]]
        )
        settings = PassSettings(design, layout, positive, False, link.name, checked.starts, levels=ordered)
        passes = AbsorbedPasses(persisted, settings, kind, checked.partitions)

        def level_sums(kept: Kept) -> list[LevelSums]:
            parts = passes.each_partition(_LevelSums(ordered, kept, design.weights, positive))
            return per_column(add_level_sums(*parts), len(order))

        # The levels whose rows of positive weight are all of one outcome:
        # their rows are left out (weight 0), as in memory, over every
        # column in turn, from the first pass's sums over every row.
        found_out = separation_rounds(
            level_sums,
            [len(totals[j].levels) for j in order],
            [(totals[j].total, totals[j].positives, totals[j].counted) for j in order],
        )
        total, positives, _ = found_out.sums[0]
        if not (total > 0).any():
            raise ValueError(_absorb.no_row_left(names))
        # The further columns' indicators, coded over the rows kept: the
        # system's first columns.
        further = further_levels([found_out.sums[rank][0] for rank in range(1, len(order))])
        m = further.width
        ordered = dataclasses.replace(
            ordered,
            kept=found_out.kept if found_out.any else None,
            indicators=further if m else None,
        )
        # The rows' weight, the levels left out apart: HC4's n.
        passes.settings = dataclasses.replace(settings, levels=ordered, n_obs=float(total.sum()))
        # The engine's plan makes the robust pass after the loop, at the
        # coefficients and effects the last step was solved from.
        result = _native.fit_chunked_absorbed(
            passes,
            n_coefficients=m + q,
            n_levels=len(ordered.levels),
            tol=tol,
            max_iter=max_iter,
            progress=progress,
            offset=offset is not None,
            meat=kind.meat,
        )
        columns, intercept = _columns(
            names, order, [totals[j].levels for j in order], found_out, further, result, m
        )
        nested = _nested(names, order, totals, found_out, cluster_names if kind.clustered else None, passes)
        absorption = _absorb.Absorption(
            [columns[order.index(j)] for j in range(len(names))], found_out.separated_rows, nested
        )
        if len(names) > 1:

            def gathered_rows(chosen: list[int]) -> npt.NDArray[np.int64]:
                task = _DistinctRows(ordered, found_out.kept, design.weights, chosen)
                return np.concatenate(passes.each_partition(task))

            absorption = ranked_absorption(absorption, columns, m, result, gathered_rows)
    request = MeatRequest(kind)
    if kind.robust and max_iter > 0 and not result.overflowed:
        request.clusters = [(np.empty(0, np.int64), g) for g in passes.n_groups]
        if kind.clustered:
            check_cluster_count(request.n_groups)
        if m:
            # The features' meats partialled out of the indicators too, so that
            # the sandwich is the features' block of the dummy model's.
            robust = result.robust
            assert robust is not None  # formed after a loop that made an update
            meats = meats_of_last(np.asarray(result.covariance), list(robust.meats), q)
            result = result.replace(robust=robust.replace(meats=meats))
    fitted = Fitted(
        np.asarray(checked.classes),
        features_result(result, m, q),
        float(total.sum()),
        float(positives.sum()),
        meat_request=request,
        layout=layout,
        n_dropped_rows=checked.n_dropped,
    )
    fitted.null_deviance = result.null_deviance
    return _absorb.absorbed_fit(fitted, absorption, intercept, q)


def _columns(
    names: list[str],
    order: list[int],
    levels: list[npt.NDArray[Any]],
    found_out: Separation,
    further: FurtherLevels,
    result: _native.FitResult,
    m: int,
) -> tuple[list[_absorb.AbsorbedColumn], float]:
    """The absorbed columns as the fit learned them, in the fit's order
    (levels: theirs), and the intercept: the eliminated one from the
    engine's effects, the others from their indicators' coefficients."""
    column, intercept = _absorb.eliminated_column(
        names[order[0]], levels[0], result, int(np.count_nonzero(~found_out.kept[0]))
    )
    if found_out.limits[0].any():
        column = dataclasses.replace(column, limits=found_out.limits[0])
    others = further_columns(
        [names[j] for j in order[1:]],
        levels[1:],
        further,
        np.asarray(result.coefficients)[:m],
        [d for d in result.dropped if d < m],
        [int(np.count_nonzero(~kept)) for kept in found_out.kept[1:]],
        found_out.limits[1:],
    )
    return [column, *others], intercept


def _nested(
    names: list[str],
    order: list[int],
    totals: list[LevelTotals],
    found_out: Separation,
    cluster_names: list[str] | None,
    passes: AbsorbedPasses,
) -> list[str]:
    """The absorbed columns (in the fit's order) nested in the clusters,
    whose levels are no parameters of the small-sample factor: a column
    that is a clustering, or every level of which has its kept rows of
    positive weight in one cluster of either clustering. The first pass's
    pairs tell unless the levels of one column left rows of another's out:
    then one job brings each partition's pairs over the rows kept."""
    if cluster_names is None:
        return []
    ranks = range(len(order))
    if len(order) > 1 and found_out.any:
        settings = passes.settings
        assert settings.levels is not None
        task = _ClusterPairs(settings.levels, found_out.kept, settings.design.weights, len(cluster_names))
        nested = set(nested_ranks(passes.each_partition(task), len(order)))
    else:
        nested = {
            rank
            for rank in ranks
            if any(
                totals[order[rank]].nested(clustering, ~found_out.kept[rank])
                for clustering in range(len(cluster_names))
            )
        }
    # A column is nested in itself.
    nested |= {rank for rank in ranks if names[order[rank]] in cluster_names}
    return [names[order[rank]] for rank in sorted(nested)]
