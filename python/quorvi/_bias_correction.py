"""The analytical correction of the incidental-parameter bias of slopes
fitted beside absorbed levels (``bias_correction="analytical"``).

The slopes of a logit or probit with individual effects are biased of
order 1/T, T the rows per individual (Neyman and Scott's problem). For a
static model with strictly exogenous regressors, Hahn and Newey (2004)
give the leading term of that bias for one absorbed column, and
Fernández-Val and Weidner (2016) that of two (individual and time effects:
B/T + D/N); subtracting its estimate leaves a bias of smaller order. The
expressions are those of bife's ``bias_corr()`` and alpaca's
``biasCorr(L = 0)``, in their unnormalised form:

    β̃ = β̂ + H⁻¹ S / 2,    H = Σᵢₜ wᵢₜ x̃ᵢₜ x̃ᵢₜᵀ,
    S = Σ over the absorbed columns Σ over their levels g  (Σ_{rows of g} zᵢₜ x̃ᵢₜ) / (Σ_{rows of g} wᵢₜ),

with per row, F the link's cdf, f its density and f' the density's
derivative at ηᵢₜ, wᵢₜ = f²/(F(1 − F)) (the expected information of η)
and zᵢₜ = f f'/(F(1 − F)) (the logit's F(1 − F)(1 − 2F)), both times the
row's frequency weight; x̃ is the residual of the features' projection on
the levels' dummies weighted by w (their within transformation). The
levels of both columns enter alike, so the order of the columns does not
change the sum. With L = 0 there is no spectral term: a predetermined
regressor (a lagged outcome) needs one, and nothing here can tell.

The average partial effects have a bias of their own, corrected as
alpaca's ``getAPEs()`` does after ``biasCorr()`` (partial_effects).
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from scipy.special import erfcx, expit

from . import _caller

BIAS_CORRECTIONS = ("analytical",)

# The most levels of the smaller of two absorbed columns (the time
# periods): its system in level_projection is dense, 8 · m² bytes.
SMALLER_LEVELS = 5000
# The longest Newton step of a level's effect in solve_levels.
_LONGEST_STEP = 5.0
# Two absorbed columns' pairs of levels are counted over the range of
# their codes (a bool array of it) up to this many per row, sorted beyond
# (LevelDummies).
_COUNTED_PAIRS = 4


def check_request(
    bias_correction: Any, absorbed: list[str], link: str, penalty: float, distributed: bool
) -> None:
    """A ValueError, saying why, for a correction the fit cannot make."""
    if bias_correction is None:
        return
    if penalty > 0.0:
        raise ValueError(
            "bias_correction='analytical' corrects the maximum-likelihood slopes: C must be inf (a ridge "
            "penalty has a bias of its own, which the expansion does not describe)."
        )
    if not absorbed:
        raise ValueError(
            "bias_correction='analytical' corrects the slopes for the levels absorbed beside them: it "
            "needs absorb= (or a formula's '| fe' part)."
        )
    if len(absorbed) > 2:
        raise ValueError(
            f"bias_correction='analytical' is formed for one absorbed column (individual effects, Hahn and "
            f"Newey 2004) or two (individual and time effects, Fernández-Val and Weidner 2016); absorb= "
            f"names {len(absorbed)}: the bias of three-way models depends on the panel's structure "
            "(a network of pairs over time, say), which the fit cannot tell."
        )
    if link not in ("logit", "probit"):
        raise ValueError(
            f"bias_correction='analytical' is formed for the logit and probit links, not {link!r}: those "
            "two are the ones its expansion is checked for here (against the textbook expansion and a "
            "Monte Carlo), so another is refused rather than corrected untested."
        )
    if distributed:
        raise ValueError(
            "bias_correction='analytical' needs the features and levels of every row in memory (a "
            "within transformation and sums per level after the fit): pass a pandas or polars DataFrame, "
            "not a Dask or Spark one."
        )


def check_features(categorical: bool) -> None:
    if categorical:
        raise ValueError(
            "bias_correction='analytical' is formed for numeric features: a categorical feature's levels "
            "would need dense dummy columns of every row for the correction's within transformation, which "
            "the absorbed fit does not hold. Pass them as numeric 0/1 columns."
        )


def correctable(result: Any) -> bool:
    """Whether the fit's result can be corrected: it made an update and
    converged (else there is no maximum to expand about); a warning says
    why where not. Rows fitted at a probability that rounds to 0 or 1 are
    no reason: a probit's does beyond |η| ≈ 8.3, and their weights, formed
    without Φ(−|η|) in a denominator, are finite."""
    if result.passes == 0:
        not_corrected("no update was made (max_iter=0)")
    elif not result.converged:
        not_corrected("the fit did not converge, so the expansion about its maximum does not apply")
    else:
        return True
    return False


def not_corrected(reason: str) -> None:
    from sklearn.exceptions import ConvergenceWarning

    _caller.warn(
        f"bias_correction='analytical' was not applied: {reason}. coef_ holds the uncorrected slopes "
        "(there is no coef_uncorrected_), and marginal_effects() is that of an uncorrected fit.",
        ConvergenceWarning,
    )


def row_moments(
    scores: npt.NDArray[np.float64], frequencies: npt.NDArray[np.float64], link: str
) -> tuple[
    npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]
]:
    """Per row, F, w = s f²/(F(1 − F)) (the expected information of η),
    z = s f f'/(F(1 − F)) and f/(F(1 − F)) (the factor of y − F in the
    score of η), s the frequency weight. Every row has s > 0: corrected_fit
    leaves the others out, whose scores need not be finite."""
    mean, w, z, factor, _, _ = _moments(scores, frequencies, link)
    return mean, w, z, factor


def _moments(
    scores: npt.NDArray[np.float64], frequencies: npt.NDArray[np.float64], link: str
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
]:
    """row_moments' four, and the density f and its derivative f' (not
    times s), which the partial effects need beside them: the logit's f is
    its w before s, its f' its z, so neither is evaluated twice."""
    if link == "logit":
        mean, one_minus_mean = expit(scores), expit(-scores)
        f = mean * one_minus_mean
        f1 = f * (one_minus_mean - mean)
        return mean, frequencies * f, frequencies * f1, np.ones_like(scores), f, f1
    # Both tails from one scaled complementary error function, E =
    # erfcx(|η|/√2): Φ(−|η|) = E e^(−η²/2) / 2, and f/(Φ(η)Φ(−η)), even in
    # η, is √(2/π) / (E Φ(|η|)), where e^(−η²/2) has cancelled, so neither
    # factor of the denominator rounds to 0 in either tail (one erfcx costs
    # less than the two log Φ it replaces).
    magnitude = np.abs(scores)
    scaled = erfcx(magnitude * np.sqrt(0.5))
    gaussian = np.exp(-0.5 * magnitude * magnitude)
    tail = 0.5 * scaled * gaussian
    mean = np.where(scores >= 0, 1.0 - tail, tail)
    factor = np.sqrt(2.0 / np.pi) / (scaled * (1.0 - tail))
    f = gaussian / np.sqrt(2.0 * np.pi)
    w = factor * f
    return mean, frequencies * w, frequencies * (-scores * w), factor, f, -scores * f


class LevelDummies:
    """The absorbed columns' codes of the rows (codes, n_levels), with what
    every weighted projection on their dummies reuses (level_projection):
    for two columns, the distinct pairs of levels the rows hold, the
    pattern of their cross-product matrix, found once rather than sorted
    again by each projection (a fit makes several, one per Newton step of
    the levels)."""

    def __init__(self, codes: list[npt.NDArray[Any]], n_levels: list[int]) -> None:
        self.codes, self.n_levels = codes, n_levels
        if len(codes) == 1:
            return
        self.big, self.small = (0, 1) if n_levels[0] >= n_levels[1] else (1, 0)
        n_big, n_small = n_levels[self.big], n_levels[self.small]
        key = codes[self.big].astype(np.int64) * n_small + codes[self.small]
        if n_big * n_small <= _COUNTED_PAIRS * max(len(key), 256):
            # Few possible pairs (a panel's firms × years): counted, in
            # one pass, rather than sorted.
            present = np.zeros(n_big * n_small, dtype=bool)
            present[key] = True
            pairs = np.flatnonzero(present)
            self.pair_of_row = (np.cumsum(present) - 1)[key]
        else:
            pairs, self.pair_of_row = np.unique(key, return_inverse=True)
        # The pairs are sorted by the big column's level, then the small
        # one's: a canonical CSR pattern of (big × small).
        self.pair_small = pairs % n_small
        self.indptr = np.concatenate([[0], np.cumsum(np.bincount(pairs // n_small, minlength=n_big))])

    def cross(self, w: npt.NDArray[np.float64]) -> Any:
        """Σ w over the rows of each pair of levels, as a sparse (big × small) matrix."""
        from scipy.sparse import csr_array

        data = np.bincount(self.pair_of_row, weights=w, minlength=len(self.pair_small))
        n_big, n_small = self.n_levels[self.big], self.n_levels[self.small]
        return csr_array((data, self.pair_small, self.indptr), shape=(n_big, n_small))


def level_projection(
    weighted: npt.NDArray[np.float64], w: npt.NDArray[np.float64], dummies: LevelDummies
) -> list[npt.NDArray[np.float64]]:
    """The coefficients (levels × k, per absorbed column) of the weighted
    least-squares projection of k columns v on the levels' dummies, from
    weighted = w v: so that Σⱼ coefficientsⱼ[codesⱼ] is the projection.
    One column: the weighted level means. Two: the column of more levels
    eliminated through its diagonal, the other's system (its Schur
    complement, of its levels' size) solved by a pseudo-inverse, since
    shifting one column's effects against the other's leaves the
    projection as it is."""
    k = weighted.shape[1]
    codes, n_levels = dummies.codes, dummies.n_levels

    def level_sums(column_codes: npt.NDArray[Any], n: int) -> npt.NDArray[np.float64]:
        return np.column_stack(
            [np.bincount(column_codes, weights=weighted[:, j], minlength=n) for j in range(k)]
        )

    totals = [np.bincount(c, weights=w, minlength=n) for c, n in zip(codes, n_levels, strict=True)]
    inverses = [np.divide(1.0, t, out=np.zeros(len(t)), where=t > 0) for t in totals]
    if len(codes) == 1:
        return [level_sums(codes[0], n_levels[0]) * inverses[0][:, None]]
    big, small = dummies.big, dummies.small
    cross = dummies.cross(w)
    scaled = cross.multiply(inverses[big][:, None]).tocsr()
    schur = np.diag(totals[small]) - (cross.T @ scaled).toarray()
    sums_big, sums_small = level_sums(codes[big], n_levels[big]), level_sums(codes[small], n_levels[small])
    small_coefficients = np.linalg.pinv(schur, rcond=1e-12, hermitian=True) @ (
        sums_small - scaled.T @ sums_big
    )
    coefficients = [np.empty(0)] * 2
    coefficients[small] = small_coefficients
    coefficients[big] = inverses[big][:, None] * (sums_big - cross @ small_coefficients)
    return coefficients


def _partialled(
    features: npt.NDArray[np.float64], w: npt.NDArray[np.float64], dummies: LevelDummies
) -> tuple[list[npt.NDArray[np.float64]], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The features partialled out of the levels with weights w: the
    projection's coefficients (level_projection), the residuals x̃ and the
    slopes' Hessian Σ w x̃ x̃ᵀ."""
    projection = level_projection(features * w[:, None], w, dummies)
    residuals = features - sum(
        c[column_codes] for c, column_codes in zip(projection, dummies.codes, strict=True)
    )
    return projection, residuals, residuals.T @ (residuals * w[:, None])


def _level_ratios(
    values: npt.NDArray[np.float64], w: npt.NDArray[np.float64], dummies: LevelDummies
) -> npt.NDArray[np.float64]:
    """Per column of values (rows × k): Σ over the absorbed columns and
    their levels of weight of (Σ_rows values) / (Σ_rows w), the form of
    every bias term."""
    total = np.zeros(values.shape[1])
    for column_codes, n in zip(dummies.codes, dummies.n_levels, strict=True):
        level_weights = np.bincount(column_codes, weights=w, minlength=n)
        present = level_weights > 0
        for k in range(values.shape[1]):
            sums = np.bincount(column_codes, weights=values[:, k], minlength=n)
            total[k] += float(np.sum(sums[present] / level_weights[present]))
    return total


def check_levels(n_levels: list[int]) -> None:
    """The second absorbed column's system is formed whole (level_projection)."""
    if len(n_levels) == 2 and min(n_levels) > SMALLER_LEVELS:
        raise ValueError(
            f"bias_correction='analytical' with two absorbed columns needs the one of fewer levels (the "
            f"time periods) to have at most {SMALLER_LEVELS:,}; they have {n_levels[0]:,} and "
            f"{n_levels[1]:,} (their system is formed whole)."
        )


def correction(
    features: npt.NDArray[np.float64],
    scores: npt.NDArray[np.float64],
    frequencies: npt.NDArray[np.float64],
    dummies: LevelDummies,
    link: str,
) -> tuple[npt.NDArray[np.float64], list[npt.NDArray[np.float64]]]:
    """H⁻¹ S / 2 (the module's notation): what the correction adds to the
    slopes of the features (their dense columns), from the fit's linear
    predictors and each row's frequency weight (the rows the fit left out,
    levels of a single outcome among them, are not passed); and the coefficients of
    the features' projection on the levels (level_projection), from which
    the levels' first-order response to the change of the slopes follows."""
    _, w, z, _ = row_moments(scores, frequencies, link)
    projection, residuals, hessian = _partialled(features, w, dummies)
    total = _level_ratios(z[:, None] * residuals, w, dummies)
    shift = np.asarray(np.linalg.solve(hessian, 0.5 * total), dtype=np.float64)
    return shift, projection


def solve_levels(
    known: npt.NDArray[np.float64],
    y01: npt.NDArray[np.float64],
    frequencies: npt.NDArray[np.float64],
    dummies: LevelDummies,
    effects: list[npt.NDArray[np.float64]],
    link: str,
    tol: float,
    max_iter: int,
) -> tuple[list[npt.NDArray[np.float64]], bool]:
    """The levels' effects of the absorbed columns given each row's known
    term (the corrected slopes' X β̃ and the offset), by Newton's steps for
    all levels at once (level_projection of the score), from the effects
    given, until no step exceeds tol; and whether the steps settled. From
    the uncorrected fit's effects moved by their first-order response to
    the slopes' change, two or three steps."""
    effects = [np.array(e, dtype=np.float64, copy=True) for e in effects]
    for _ in range(max(int(max_iter), 1)):
        eta = known + sum(e[c] for e, c in zip(effects, dummies.codes, strict=True))
        mean, w, _, factor = row_moments(eta, frequencies, link)
        score = frequencies * (y01 - mean) * factor
        steps = level_projection(score[:, None], w, dummies)
        largest = max(float(np.max(np.abs(step), initial=0.0)) for step in steps)
        # A long step (a start far from the optimum) is shortened: the
        # log-likelihood is concave in the levels, and a bounded step keeps
        # the weights of their rows from underflowing on the way.
        scale = min(1.0, _LONGEST_STEP / largest) if largest > 0 else 1.0
        for e, step in zip(effects, steps, strict=True):
            e += scale * step[:, 0]
        if largest <= tol:
            return effects, True
    return effects, False


def partial_effects(
    features: npt.NDArray[np.float64],
    slopes: npt.NDArray[np.float64],
    scores: npt.NDArray[np.float64],
    y01: npt.NDArray[np.float64],
    frequencies: npt.NDArray[np.float64],
    dummies: LevelDummies,
    link: str,
    n: float,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The average partial effects δₖ = Σ s βₖ f(η) / n over the training
    rows, at the corrected slopes and the levels solved given them, less
    their own bias (Fernández-Val and Weidner 2016, section 4; alpaca's
    getAPEs() after biasCorr(L = 0)), and their covariance. n counts every
    training row, those of levels dropped for a single outcome among them
    (not passed here): their probability is 0 or 1 in the
    limit the dummy model tends to, so their effect is 0, as alpaca counts
    them.

    With Δ'ₖ = βₖ f' and Δ''ₖ = βₖ f'' per row, Ψₖ = −Δ'ₖ/w and PΨₖ its
    w-weighted projection on the levels' dummies, the bias is
    ½ Σ over the columns and their levels (Σ_rows s Δ''ₖ + z PΨₖ) / (Σ_rows w),
    over n. The covariance is Σ s γ γᵀ of the influence of each row,
    γ = (J H⁻¹ x̃ − PΨ/n) (y − F) f/(F(1 − F)), J = ∂δ/∂β with the levels'
    response: the delta method over the slopes and the
    levels both, as alpaca's (without a finite-population term)."""
    mean, w, z, factor, f, f1 = _moments(scores, frequencies, link)
    # f'': the logit's f ((1 − 2F)² − 2f), the probit's (η² − 1) f.
    f2 = f * ((1.0 - 2.0 * mean) ** 2 - 2.0 * f) if link == "logit" else (scores * scores - 1.0) * f
    f, f1, f2 = frequencies * f, frequencies * f1, frequencies * f2
    _, residuals, hessian = _partialled(features, w, dummies)
    # Ψₖ = βₖ ψ with ψ = −f'/w: one projection serves every feature (its
    # weighted column w ψ = −s f', with no division by w).
    psi = level_projection(-f1[:, None], w, dummies)
    projected_psi = sum(c[column_codes, 0] for c, column_codes in zip(psi, dummies.codes, strict=True))
    bias = 0.5 * float(_level_ratios((f2 + z * projected_psi)[:, None], w, dummies)[0])
    density = float(f.sum())
    # J[k, j] = ∂δⱼ/∂βₖ: Σ s βⱼ f' x̃ₖ / n, and Σ s f / n where k = j.
    jacobian = np.outer(residuals.T @ f1, slopes) / n
    jacobian[np.diag_indices(len(slopes))] += density / n
    # γ = [x̃, PΨ] L g with L = [H⁻¹ J; −βᵀ/n] and g = (y − F) f/(F(1 − F)):
    # Σ s γ γᵀ = Lᵀ (Σ s g² [x̃, PΨ]ᵀ [x̃, PΨ]) L, one weighted cross product
    # of the columns at hand rather than a rows × features array of γ.
    lifted = np.vstack([np.linalg.solve(hessian, jacobian), -slopes[None, :] / n])
    g = (y01 - mean) * factor
    squares = frequencies * g * g
    weighted = residuals * squares[:, None]
    side = (weighted.T @ projected_psi)[:, None]
    cross = np.block(
        [[residuals.T @ weighted, side], [side.T, np.array([[projected_psi @ (projected_psi * squares)]])]]
    )
    covariance = lifted.T @ cross @ lifted
    return slopes * (density - bias) / n, 0.5 * (covariance + covariance.T)


def summary_note(absorbed: list[str]) -> str:
    """The summary's line on a corrected fit."""
    source = (
        "Hahn and Newey (2004), individual effects"
        if len(absorbed) == 1
        else "Fernández-Val and Weidner (2016), individual and time effects"
    )
    return (
        f"Slopes bias-corrected (analytical, {source}; static model, strictly exogenous regressors): "
        "coef_uncorrected_ holds the fit's own; standard errors, the log-likelihood and the tests are those "
        "of the uncorrected fit."
    )
