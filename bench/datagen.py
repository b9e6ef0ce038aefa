"""Data of every benchmark: the shared primitives (AR(1) and factor designs, random CSC designs,
sparse true coefficients, family responses) and each script's recipe built from them.

Every recipe draws exactly the random numbers it drew when it lived in its script, in the same
order, so a seed gives the data that the results in bench/ were measured on.
"""
from __future__ import annotations

import numpy as np
import scipy.sparse as sp

# ----------------------------------------------------------------------------- primitives


def ar1(rng: np.random.Generator, n: int, p: int, rho: float = 0.5, order: str = "C",
        block: bool = False) -> np.ndarray:
    """Gaussian columns with corr(x_j, x_k) = rho^|j-k|. block: the innovations of all columns
    drawn in one call (n x p) after the first column, instead of column by column."""
    x = np.empty((n, p), order=order)
    x[:, 0] = rng.standard_normal(n)
    c = np.sqrt(1.0 - rho * rho)
    if block:
        e = rng.standard_normal((n, p)) * c
        for j in range(1, p):
            x[:, j] = rho * x[:, j - 1] + e[:, j]
        return x
    for j in range(1, p):
        x[:, j] = rho * x[:, j - 1] + c * rng.standard_normal(n)
    return x


def factor_design(rng: np.random.Generator, n: int, p: int, rho: float, block: int = 20):
    """Columns in blocks of `block` sharing one Gaussian factor: corr rho within a block."""
    f = rng.standard_normal((n, p // block + 1))
    return f[:, np.arange(p) // block] * np.sqrt(rho) + np.sqrt(1 - rho) * rng.standard_normal((n, p))


def random_csc(rng, n: int, p: int, density: float, values=None) -> sp.csc_matrix:
    """A random CSC design with sorted indices; values drawn by `values` (default uniform)."""
    x = sp.random(n, p, density=density, format="csc", random_state=rng, data_rvs=values,
                  dtype=np.float64)
    x.sort_indices()
    return x


def csc_arrays(x) -> tuple:
    """(data, indices, indptr, n, p) of a CSC matrix (or a dense one), as the _sparse entries
    take them (int64 indices)."""
    x = sp.csc_matrix(x)
    x.sort_indices()
    return (np.ascontiguousarray(x.data, dtype=np.float64), x.indices.astype(np.int64),
            x.indptr.astype(np.int64), x.shape[0], x.shape[1])


def sparse_truth(rng, p: int, k: int, lo: float, hi: float, cols: int | None = None):
    """k random rows of a zero coefficient vector (p x cols matrix) set to a random sign times
    a magnitude in [lo, hi)."""
    idx = rng.choice(p, size=k, replace=False)
    shape = k if cols is None else (k, cols)
    beta = np.zeros(p if cols is None else (p, cols))
    beta[idx] = rng.choice([-1.0, 1.0], size=shape) * rng.uniform(lo, hi, size=shape)
    return beta


def standardized(v: np.ndarray, sd: float = 1.0) -> np.ndarray:
    return (v - v.mean()) / max(v.std(), 1e-12) * sd


def binary(rng, eta: np.ndarray) -> np.ndarray:
    """0/1 draws with P(1) = σ(η)."""
    return (rng.uniform(size=eta.shape[0]) < 1 / (1 + np.exp(-eta))).astype(float)


def gumbel_labels(rng, eta: np.ndarray) -> np.ndarray:
    """Class labels drawn from the softmax of each row (Gumbel-max), as floats."""
    return np.argmax(eta + rng.gumbel(size=eta.shape), axis=1).astype(np.float64)


def huber_delta(y: np.ndarray, k: float = 1.345) -> float:
    """k times the MAD scale of y."""
    return float(k * 1.4826 * np.median(np.abs(y - np.median(y))))


# ----------------------------------------------------------------------------- benchmark suite
# (run.py: problems.py caches these on disk)

SUITE_RHO = 0.5
SUITE_SUPPORT = 0.02
SUITE_SNR = 3.0


def _suite_truth(rng, p):
    return sparse_truth(rng, p, max(1, int(round(SUITE_SUPPORT * p))), 0.5, 1.5)


def _suite_response(rng, signal):
    sigma = np.sqrt(np.var(signal) / SUITE_SNR)
    y = signal + sigma * rng.standard_normal(signal.shape[0])
    # Unit population s.d.: glmnet rescales y to unit variance internally, which changes the
    # elastic-net problem it solves unless y already has it; with it every solver solves the
    # same problem. Intercept 1.
    return 1.0 + y / y.std()


def suite_dense(n: int, p: int, seed: int):
    """AR(1) design (F order), 2% true coefficients, SNR 3, y with unit s.d. and mean 1."""
    rng = np.random.default_rng(seed)
    x = ar1(rng, n, p, SUITE_RHO, order="F")
    return x, _suite_response(rng, x @ _suite_truth(rng, p))


def suite_csc(n: int, p: int, density: float, seed: int):
    rng = np.random.default_rng(seed)
    x = random_csc(rng, n, p, density, values=rng.standard_normal)
    return x, _suite_response(rng, x @ _suite_truth(rng, p))


_SUITE_FAMILY_SEED = {"logistic": 1, "poisson": 2, "cox": 3, "multinomial": 4}


def suite_glm_response(family: str, x, seed: int, n_classes: int) -> dict:
    """Response of a GLM problem from a standardized linear predictor z = Xβ (sd 1)."""
    rng = np.random.default_rng([seed, _SUITE_FAMILY_SEED[family]])
    n, p = x.shape
    if family == "multinomial":
        b = np.zeros((p, n_classes))
        rows = rng.choice(p, size=max(1, int(round(SUITE_SUPPORT * p))), replace=False)
        b[rows] = rng.standard_normal((len(rows), n_classes))
        z = np.asarray(x @ b)
        return {"y": gumbel_labels(rng, 1.5 * (z - z.mean(axis=0)) / z.std())}
    z = np.asarray(x @ _suite_truth(rng, p)).ravel()
    z = (z - z.mean()) / z.std()
    if family == "logistic":
        return {"y": binary(rng, 1.5 * z - 0.5)}
    if family == "poisson":
        offset = np.log(rng.uniform(50.0, 150.0, size=n))  # log exposure
        return {"y": rng.poisson(np.exp(offset - 4.0 + 0.5 * z)).astype(np.float64),
                "offset": offset}
    if family == "cox":
        t_event = rng.exponential(size=n) / np.exp(z)
        t_cens = rng.exponential(size=n) / 0.4  # about a third censored
        return {"time": np.minimum(t_event, t_cens), "event": (t_event <= t_cens).astype(np.float64),
                "y": np.minimum(t_event, t_cens)}
    raise ValueError(family)


# ----------------------------------------------------------------------------- convergence survey


def survey_groups(p: int, seed: int = 7) -> np.ndarray:
    """Group labels of p features: consecutive runs of 3-5 features."""
    rng = np.random.default_rng(seed)
    labels, g, j = np.empty(p, dtype=np.int64), 0, 0
    while j < p:
        m = int(rng.integers(3, 6))
        if p - j - m < 3:
            m = p - j
        labels[j:j + m] = g
        g, j = g + 1, j + m
    return labels


def _survey_survival(rng, eta):
    """Exponential times with hazard e^η, censored at 2.5 times their median on average,
    rounded to 0.05 (ties)."""
    t = rng.exponential(1.0 / np.exp(eta))
    c = rng.exponential(np.median(t) * 2.5, eta.shape[0])
    time = np.maximum(np.round(np.minimum(t, c) / 0.05) * 0.05, 0.05)
    return time, (t <= c).astype(float)


def survey_synthetic(family: str, n: int, p: int, K: int, seed: int) -> dict:
    rng = np.random.default_rng(seed)
    x = ar1(rng, n, p)
    d = dict(x=x)
    if family in ("multinomial", "multitask"):
        cols = K if family == "multinomial" else 4
        eta = x @ sparse_truth(rng, p, min(10, p), 0.5, 1.0, cols=cols)
        if family == "multinomial":
            d["labels"] = gumbel_labels(rng, eta / max(eta.std(), 1e-12) * 1.5)
            d["n_classes"] = K
        else:
            d["y"] = eta + rng.standard_normal(eta.shape) * eta.std() / np.sqrt(3)
        return d
    eta = x @ sparse_truth(rng, p, min(10, p), 0.5, 1.0, cols=1)[:, 0]
    if family == "ls":
        d["y"] = eta + rng.standard_normal(n) * eta.std() / np.sqrt(3) + 1.0
    elif family == "huber":
        d["y"] = eta + rng.standard_t(2, n)
        d["delta"] = huber_delta(d["y"])
    elif family == "logistic":
        d["y"] = binary(rng, standardized(eta, 1.5))
    elif family == "poisson":
        off = np.log(rng.uniform(0.5, 3.0, n))
        d["offset"] = off
        d["y"] = rng.poisson(np.exp(0.5 + standardized(eta, 0.5) + off)).astype(float)
    elif family == "cox":
        d["time"], d["event"] = _survey_survival(rng, standardized(eta, 1.0))
    return d


def survey_real(family: str) -> dict:
    """scikit-learn data sets: breast_cancer (logistic; Cox with simulated times), digits 0-4
    (multinomial), diabetes (least squares, Poisson, multitask, Huber with 15 gross outliers)."""
    from sklearn import datasets as skd
    rng = np.random.default_rng(11)
    if family in ("logistic", "cox"):
        x, y = skd.load_breast_cancer(return_X_y=True)
        if family == "logistic":
            return dict(x=x, y=y.astype(float))
        xs = (x - x.mean(0)) / x.std(0)
        eta = standardized(xs[:, [0, 7, 21, 27]] @ np.array([0.8, 0.6, -0.5, 0.4]), 1.0)
        time, event = _survey_survival(rng, eta)
        return dict(x=x, time=time, event=event)
    if family == "multinomial":
        x, y = skd.load_digits(return_X_y=True)
        keep = y < 5
        return dict(x=x[keep], labels=y[keep].astype(np.float64), n_classes=5)
    x, y = skd.load_diabetes(return_X_y=True)
    if family == "ls":
        return dict(x=x, y=y)
    if family == "poisson":
        return dict(x=x, y=np.round(y), offset=np.zeros_like(y))
    if family == "multitask":
        ys = np.column_stack([y, np.log(y), np.sqrt(y), y + rng.standard_normal(len(y)) * 20])
        return dict(x=x, y=(ys - ys.mean(0)) / ys.std(0))
    if family == "huber":
        yh = (y - y.mean()) / y.std()
        out = rng.choice(len(yh), 15, replace=False)
        yh[out] += rng.choice([-1.0, 1.0], 15) * rng.uniform(8, 15, 15)
        return dict(x=x, y=yh, delta=huber_delta(yh))
    raise ValueError(family)


def survey_dataset(family: str, name: str) -> dict:
    """Data set A (n 500, p 60, K 3), B (n 200, p 1000, K 5) or C (real data, standardize_x)
    of a family; "joint": the two halves' correlation matrices of breast_cancer."""
    if family == "joint":
        x = survey_real("logistic")["x"]
        half = x.shape[0] // 2
        covs, ns = [], []
        for part in (x[:half], x[half:]):
            covs.append(np.corrcoef(part, rowvar=False))
            ns.append(float(part.shape[0]))
        return dict(covs=covs, ns=ns)
    if name == "C":
        d = survey_real(family)
        d["standardize_x"] = True
        return d
    n, p, K = (500, 60, 3) if name == "A" else (200, 1000, 5)
    seed = {"A": 1, "B": 2}[name] * 100 + sum(ord(c) for c in family)
    return survey_synthetic(family, n, p, K, seed)


# ----------------------------------------------------------------------------- glm_compare.py


def glm_compare_data(family: str, n: int, p: int, seed: int, density: float | None, K: int = 5):
    """(x, y, extra): AR(1) design (or a random CSC one), 1% true coefficients (at least 5);
    extra: the Poisson offset or the Cox event flags."""
    rng = np.random.default_rng(seed)
    if density is None:
        x = ar1(rng, n, p, 0.5, order="F")
    else:
        x = random_csc(rng, n, p, density, values=rng.standard_normal)
    k = max(5, p // 100)
    idx = rng.choice(p, size=k, replace=False)
    beta = np.zeros(p)
    beta[idx] = rng.choice([-1.0, 1.0], size=k) * rng.uniform(0.3, 0.8, size=k)
    eta = np.asarray(x @ beta).ravel()
    if family == "multinomial":
        B = np.zeros((p, K))
        B[idx] = rng.standard_normal((k, K))
        E = np.asarray(x @ B)
        P = np.exp(E - E.max(1, keepdims=True))
        P /= P.sum(1, keepdims=True)
        u = rng.uniform(size=(n, 1))
        return x, np.minimum((P.cumsum(1) < u).sum(1), K - 1).astype(float), None
    if family == "logistic":
        return x, binary(rng, eta + 0.3), None
    if family == "poisson":
        off = rng.uniform(-0.5, 0.5, size=n)
        return x, rng.poisson(np.exp(np.clip(0.5 + off + 0.5 * eta, -30, 5))).astype(float), off
    t = rng.exponential(np.exp(-eta))
    cens = rng.exponential(np.exp(-eta).mean() * 2.3, size=n)
    return x, np.minimum(t, cens), (t <= cens).astype(float)


# ----------------------------------------------------------------------------- tall_glm.py


def day_times(time, days: int):
    """Survival times as users often record them: whole days (rounded up), a day being the
    median time over `days`; with days = 365 (a median of a year) most samples tie."""
    unit = float(np.median(time)) / days
    return np.ceil(np.asarray(time) / unit)


def tall_glm_data(family: str, n: int, p: int, K: int):
    """(x, y, extra) of glm_compare_data (seed 0, dense) with the columns standardized, x held
    column by column."""
    x, y, extra = glm_compare_data(family, n, p, 0, None, K)
    return np.asfortranarray((x - x.mean(0)) / x.std(0)), y, extra


# ----------------------------------------------------------------------------- p_sweep.py


def p_sweep_data(family: str, n: int, p: int, seed: int = 0, k: int = 10) -> tuple:
    """(x, response arguments...) of one p-sweep case: AR(1) design (block draw), k true
    coefficients."""
    x = ar1(np.random.default_rng(seed), n, p, 0.5, block=True)
    eta = x @ sparse_truth(np.random.default_rng(seed + 1), p, k, 0.3, 0.8)
    rng = np.random.default_rng(seed + 2)
    if family == "logistic":
        return x, binary(rng, eta)
    if family == "poisson":
        return x, rng.poisson(np.exp(0.5 * eta)).astype(float)
    if family == "cox":
        t = rng.exponential(np.exp(-eta))
        c = rng.exponential(np.median(t) * 2, n)
        return x, np.round(np.minimum(t, c) / 0.05) * 0.05 + 0.05, (t <= c).astype(float)
    if family == "enet":
        return x, eta + rng.standard_normal(n)
    raise ValueError(family)


# ----------------------------------------------------------------------------- threads.py


def threads_data(kind: str, n: int, p: int) -> tuple:
    """Positional arguments of a threads.py fit: the design (dense AR(1) or CSC at 2%), y
    (n x 4 for the multitask kinds) and, for the group kinds, groups of 10."""
    rng = np.random.default_rng(0)
    if kind.endswith("csc"):
        x = sp.random(n, p, density=0.02, format="csc", random_state=1, dtype=np.float64)
        x.data = rng.standard_normal(x.data.size)
        x.sort_indices()
        xa = csc_arrays(x)
    else:
        x = ar1(rng, n, p, 0.5, order="F")
        xa = (x,)
    k = max(1, p // 50)
    T = 4 if kind.startswith("tasks") else 1
    B = np.zeros((p, T))
    B[rng.choice(p, k, replace=False)] = rng.standard_normal((k, T))
    s = x @ B
    y = s + np.sqrt(s.var() / 3.0) * rng.standard_normal(s.shape)
    args = xa + ((y if T > 1 else y[:, 0]),)
    if not kind.startswith("tasks"):
        args += (np.arange(p, dtype=np.int64) // 10,)
    return args


# ----------------------------------------------------------------------------- group paths


def factor_groups_data(n: int, p: int, rho: float = 0.64):
    """(x, y): factor design (blocks of 20), 20 Gaussian true coefficients, unit noise."""
    rng = np.random.default_rng(0)
    x = factor_design(rng, n, p, rho)
    beta = np.zeros(p)
    beta[rng.choice(p, 20, replace=False)] = rng.standard_normal(20)
    return x, x @ beta + rng.standard_normal(n)


# ----------------------------------------------------------------------------- out_of_core.py


def ooc_data(n: int, p: int, write_column, seed: int = 0) -> dict:
    """Passes every column to write_column(j, column) (one at a time, never the whole
    matrix): Gaussian columns of scales 1-3 and means 0-0.4; the first 10 coefficients uniform
    in (-1, 1). Returns the responses {"ls", "logistic"}."""
    rng = np.random.default_rng(seed)
    beta = np.zeros(p)
    beta[: min(10, p)] = rng.uniform(-1, 1, min(10, p))
    eta = np.zeros(n)
    for j in range(p):
        col = rng.standard_normal(n) * (1.0 + j % 3) + 0.1 * (j % 5)
        eta += beta[j] * col
        write_column(j, col)
    y_ls = 0.5 + eta + 0.5 * rng.standard_normal(n)
    prob = 1.0 / (1.0 + np.exp(-standardized(eta, 2.0)))
    return {"ls": y_ls, "logistic": (rng.random(n) < prob).astype(float)}


def ooc_sparse(loss: str, n: int, p: int, density: float):
    """A uniform-valued CSC design and a response (least squares: the sum of the first 10
    columns plus noise; logistic: fair coin flips)."""
    rng = np.random.default_rng(1)
    x = sp.random(n, p, density=density, format="csc", random_state=rng, dtype=np.float64)
    eta = np.asarray(x[:, :10].sum(axis=1)).ravel()
    y = eta + rng.standard_normal(n) if loss == "ls" else (rng.random(n) < 0.5).astype(float)
    return x, y
