"""One small adapter per solver: what it solves, how to call it on the shared λ grid with
intercept on and no standardization, and how its tolerance is tightened.

An adapter's `prepare` runs outside the timed region (format conversions a user would do
once, e.g. int32 -> int64 CSC indices); `fit` is the timed call and returns the path as
(coefs L x p, intercepts L). Work a user must do to get an intercept from a solver without
one (centring X and y) is inside `fit`, hence timed.
"""
from __future__ import annotations

import dataclasses
import importlib
from typing import Callable

import numpy as np

from datagen import csc_arrays
from external import CORE_KIND, core_available, r_package_available
from problems import GROUP_SIZE, MCP_GAMMA, N_CLASSES, SCAD_A, Problem, dense_file, groups_of

MAX_ITER = 10_000
GLM_MAX_OUTER = 100  # Newton steps per λ for our GLM paths (their default is 10)
OURS = "dunmo_glm"


@dataclasses.dataclass
class Adapter:
    name: str                       # row label
    package: str                    # what must be importable (or "R:glmnet")
    kinds: tuple[str, ...]          # problem kinds it solves
    tol0: float                     # first tolerance tried
    fit: Callable | None = None     # (prep, problem, lambdas, tol, threads) -> (coefs, intercepts)
    prepare: Callable | None = None  # (data, problem) -> prep
    jit: bool = False               # first call compiles
    parallel: bool = False          # has an all-threads mode
    ours: bool = False
    tol_floor: float = 1e-16
    tol_ceiling: float = 1e-1       # loosest tolerance the search tries
    ref_tol: float | None = None    # tolerance of its reference run (None: not a reference)
    default: bool = True            # part of the default run (else only with --solvers)
    tol_ceiling_by_kind: dict = dataclasses.field(default_factory=dict)  # kind -> own ceiling

    def ceiling(self, problem: Problem) -> float:
        return self.tol_ceiling_by_kind.get(problem.kind, self.tol_ceiling)

    def supports(self, problem: Problem) -> bool:
        return problem.kind in self.kinds


# ----------------------------------------------------------------------------- ours


def _core():
    return importlib.import_module("dunmo_glm._core")


_OUR_FN = {
    "lasso": "solve_elastic_net_ls_path",
    "enet": "solve_elastic_net_ls_path",
    "mcp": "solve_mcp_ls_path",
    "scad": "solve_scad_ls_path",
    "group_lasso": "solve_group_lasso_ls_path",
    "sgl": "solve_sparse_group_lasso_ls_path",
    "sparse_lasso": "solve_elastic_net_ls_path_sparse",
    "mmap_mcp": "solve_mcp_ls_path_mmap",
    # GLM lasso paths: the group lasso with one group per feature and unit weights is the
    # lasso (block prox-Newton path); the multinomial lasso is the row-group penalty over
    # each feature's classes
    "logistic": "solve_logistic_group_lasso_path",
    "sparse_logistic": "solve_logistic_group_lasso_path_sparse",
    "poisson": "solve_poisson_group_lasso_path",
    "cox": "solve_cox_group_lasso_path",
    "multinomial": "solve_multinomial_lasso_path",
    "glasso": "solve_glasso_lasso",
}
# the lasso as MCP with a huge gamma (soft-thresholding prox) on the scalar prox-Newton path
_OUR_MCP_FN = {
    "logistic": "solve_logistic_mcp_path",
    "sparse_logistic": "solve_logistic_mcp_path_sparse",
    "poisson": "solve_poisson_mcp_path",
    "cox": "solve_cox_mcp_path",
}
GLM_KINDS = ("logistic", "sparse_logistic", "poisson", "cox", "multinomial")


def our_function(problem: Problem, mcp: bool = False) -> str:
    return (_OUR_MCP_FN if mcp else _OUR_FN)[problem.kind]


def _ours_prepare(data, problem):
    if problem.family != "gaussian":
        prep = dict(data)
        if problem.sparse:
            prep["csc"] = csc_arrays(data["x"])
        return prep
    prep = {"y": data["y"]}
    if problem.kind == "sparse_lasso":
        prep["csc"] = csc_arrays(data["x"])
    elif problem.kind == "mmap_mcp":
        prep["path"] = str(dense_file(problem))
    else:
        prep["x"] = data["x"]
    if problem.grouped:
        prep["groups"] = groups_of(problem.p)
    return prep


def _ours_glm_fit(mcp: bool):
    def fit(prep, problem, lambdas, tol, threads):
        core = _core()
        k = problem.kind
        if k == "glasso":
            prec, _cov, _info = core.solve_glasso_lasso(
                prep["s"], float(lambdas[0]), outer_tol=tol, inner_tol=tol,
                max_outer_iter=MAX_ITER, inner_max_iter=MAX_ITER)
            return np.asarray(prec).reshape(1, -1), np.zeros(1)
        fn = getattr(core, our_function(problem, mcp))
        kw = dict(lambdas=np.asarray(lambdas), tol=tol, outer_tol=tol, max_iter=MAX_ITER,
                  max_outer=GLM_MAX_OUTER)
        p = problem.p
        args = ()
        if mcp:
            # gamma = inf stops after one Newton step at zero (outer_converged False);
            # 1e10 is the lasso to the solver's tolerance
            kw["gamma"] = 1e10
        elif k != "multinomial":
            args = (np.arange(p, dtype=np.int64),)  # one group per feature
        if k == "poisson":
            kw["offset"] = prep["offset"]
        if k == "cox":
            kw["ties"] = "breslow"
            out = fn(prep["x"], prep["time"], prep["event"], *args, **kw)
        elif k == "multinomial":
            out = fn(prep["x"], prep["y"], N_CLASSES, **kw)
        elif problem.sparse:
            out = fn(*prep["csc"], prep["y"], *args, **kw)
        else:
            out = fn(prep["x"], prep["y"], *args, **kw)
        coefs, intercepts = np.asarray(out[0]), np.asarray(out[1])
        if k == "cox":
            intercepts = np.zeros(coefs.shape[0])
        return coefs, intercepts
    return fit


def _ours_fit(prep, problem, lambdas, tol, threads):
    if problem.family != "gaussian":
        return _ours_glm_fit(False)(prep, problem, lambdas, tol, threads)
    fn = getattr(_core(), our_function(problem))
    kw = dict(lambdas=lambdas, tol=tol, max_iter=MAX_ITER)
    y = prep["y"]
    k = problem.kind
    if k in ("lasso", "enet", "sparse_lasso"):
        kw["alpha"] = problem.alpha
    if k in ("mcp", "mmap_mcp"):
        kw["gamma"] = MCP_GAMMA
    if k == "scad":
        kw["a"] = SCAD_A
    if k == "sgl":
        kw["alpha"] = problem.alpha
    if problem.grouped and threads > 1:
        kw["parallel"] = True
    if k == "sparse_lasso":
        out = fn(*prep["csc"], y, **kw)
    elif k == "mmap_mcp":
        out = fn(prep["path"], problem.n, problem.p, y, **kw)
    elif problem.grouped:
        out = fn(prep["x"], y, prep["groups"], **kw)
    else:
        out = fn(prep["x"], y, **kw)
    coefs, intercepts, lams, _info = out
    return np.asarray(coefs), np.asarray(intercepts)


# ----------------------------------------------------------------------------- scikit-learn


def _center(x, y):
    xm = x.mean(axis=0)
    ym = y.mean()
    return x - xm, y - ym, xm, ym


def _sklearn_fit(precompute: bool):
    def fit(prep, problem, lambdas, tol, threads):
        from sklearn.linear_model import enet_path
        x, y = prep["x"], prep["y"]
        if problem.sparse:
            xm = np.asarray(x.mean(axis=0)).ravel()
            ym = y.mean()
            yc = y - ym
            # implicit centring of the sparse design (no densifying)
            _, coefs, _ = enet_path(x, yc, l1_ratio=problem.alpha, alphas=lambdas, tol=tol,
                                    max_iter=MAX_ITER, precompute=False, X_offset=xm,
                                    X_scale=np.ones(x.shape[1]))
        else:
            xc, yc, xm, ym = _center(x, y)
            xc = np.asfortranarray(xc)
            _, coefs, _ = enet_path(xc, yc, l1_ratio=problem.alpha, alphas=lambdas, tol=tol,
                                    max_iter=MAX_ITER, precompute=precompute, check_input=True)
        coefs = coefs.T
        return coefs, ym - coefs @ xm
    return fit


def _plain_prepare(data, problem):
    return dict(data)


# ----------------------------------------------------------------------------- skglm


def _skglm_penalty(problem, lam=1.0):
    from skglm.penalties import L1, L1_plus_L2, MCPenalty, SCAD
    pen = problem.penalty
    if pen == "lasso":
        return L1(lam)
    if pen == "enet":
        return L1_plus_L2(lam, problem.alpha)
    if pen == "mcp":
        return MCPenalty(lam, MCP_GAMMA)
    if pen == "scad":
        return SCAD(lam, SCAD_A)
    raise ValueError(pen)


def _skglm_fit(prep, problem, lambdas, tol, threads):
    from skglm.datafits import Quadratic
    from skglm.solvers import AndersonCD
    solver = AndersonCD(tol=tol, fit_intercept=True, max_iter=MAX_ITER)
    _, coefs, _ = solver.path(prep["x"], prep["y"], Quadratic(), _skglm_penalty(problem),
                              alphas=np.asarray(lambdas))[:3]
    coefs = np.asarray(coefs)  # (p + 1) x L, intercept last
    return coefs[:-1].T, coefs[-1]


def _skglm_group_fit(prep, problem, lambdas, tol, threads):
    # GroupBCD has no path method: the path is its solve() over the grid with warm starts.
    from skglm.datafits import QuadraticGroup
    from skglm.penalties import WeightedGroupL2, WeightedL1GroupL2
    from skglm.solvers import GroupBCD
    x, y = prep["x"], prep["y"]
    p = x.shape[1]
    ng = p // GROUP_SIZE
    # WeightedL1GroupL2 fails with fit_intercept (its value() sizes the weights by p, the
    # iterate has p + 1 entries): the sparse-group lasso is fitted on centred data instead.
    sgl = problem.penalty == "sgl"
    if sgl:
        x, y, xm, ym = _center(x, y)
        x = np.asfortranarray(x)
    grp_ptr = (np.arange(ng + 1) * GROUP_SIZE).astype(np.int32)
    grp_idx = np.arange(p, dtype=np.int32)
    datafit = QuadraticGroup(grp_ptr, grp_idx)
    # WeightedL1GroupL2 has no subdifferential distance: the fixed-point working-set rule
    ws = "subdiff" if problem.penalty == "group_lasso" else "fixpoint"
    solver = GroupBCD(tol=tol, fit_intercept=not sgl, max_iter=MAX_ITER, warm_start=True,
                      ws_strategy=ws)
    w = np.zeros(p + (not sgl))
    xw = np.zeros(x.shape[0])
    coefs = np.zeros((len(lambdas), p))
    icpt = np.zeros(len(lambdas))
    for i, lam in enumerate(lambdas):
        if problem.penalty == "group_lasso":
            pen = WeightedGroupL2(float(lam), np.ones(ng), grp_ptr, grp_idx)
        else:  # lam * (alpha * |b|_1 + (1 - alpha) * sum_g |b_g|_2)
            pen = WeightedL1GroupL2(float(lam), (1 - problem.alpha) * np.ones(ng),
                                    problem.alpha * np.ones(p), grp_ptr, grp_idx)
        w, _, _ = solver.solve(x, y, datafit, pen, w_init=w.copy(), Xw_init=xw)
        xw = x @ w[:p] + (0.0 if sgl else w[p])
        coefs[i] = w[:p]
        icpt[i] = ym - xm @ w[:p] if sgl else w[p]
    return coefs, icpt


# ----------------------------------------------------------------------------- celer


def _celer_fit(prep, problem, lambdas, tol, threads):
    from celer import celer_path
    x, y = prep["x"], prep["y"]
    kw = dict(alphas=np.asarray(lambdas), tol=tol, max_iter=1000, max_epochs=100_000)
    if problem.sparse:
        xm = np.asarray(x.mean(axis=0)).ravel()
        ym = y.mean()
        _, coefs, _ = celer_path(x, y - ym, "lasso", X_offset=xm, X_scale=np.ones(x.shape[1]), **kw)
    else:
        xc, yc, xm, ym = _center(x, y)
        xc = np.asfortranarray(xc)
        if problem.penalty == "group_lasso":
            _, coefs, _ = celer_path(xc, yc, "grouplasso", groups=GROUP_SIZE, **kw)
        else:
            _, coefs, _ = celer_path(xc, yc, "lasso", l1_ratio=problem.alpha, **kw)
    coefs = np.asarray(coefs).T
    return coefs, ym - coefs @ xm


# ----------------------------------------------------------------------------- adelie


def _adelie_fit(prep, problem, lambdas, tol, threads):
    import adelie as ad
    x, y = prep["x"], prep["y"]
    p = x.shape[1]
    if problem.grouped:
        starts = np.arange(0, p, GROUP_SIZE)
    else:
        starts = np.arange(p)
    state = ad.grpnet(
        ad.matrix.dense(x, method="naive", n_threads=threads), ad.glm.gaussian(y),
        groups=starts, alpha=problem.alpha, penalty=np.ones(len(starts)),
        lmda_path=np.asarray(lambdas), intercept=True, tol=tol, n_threads=threads,
        early_exit=False, progress_bar=False, adev_tol=1.0, ddev_tol=0.0)
    betas = state.betas.toarray()
    if betas.shape[0] != len(lambdas):
        raise RuntimeError(f"adelie returned {betas.shape[0]} of {len(lambdas)} lambdas")
    return betas, np.asarray(state.intercepts)


# ----------------------------------------------------------------------------- GLM peers


def _skglm_prox_newton_path(datafit, fit_intercept: bool):
    # ProxNewton (skglm's solver for these datafits) has no path method: warm-started solves
    def fit(prep, problem, lambdas, tol, threads):
        from skglm.penalties import L1
        from skglm.solvers import ProxNewton
        x = prep["x"]
        if problem.family == "cox":
            y = np.column_stack((prep["time"], prep["event"]))
        else:
            y = 2.0 * prep["y"] - 1.0
        df = datafit()
        if hasattr(df, "initialize") and problem.family == "cox":
            if problem.sparse:
                df.initialize_sparse(x.data, x.indptr, x.indices, y)
            else:
                df.initialize(x, y)
        solver = ProxNewton(tol=tol, fit_intercept=fit_intercept, max_iter=MAX_ITER)
        p = x.shape[1]
        w = np.zeros(p + fit_intercept)
        coefs = np.zeros((len(lambdas), p))
        icpt = np.zeros(len(lambdas))
        xw = np.zeros(x.shape[0])
        for i, lam in enumerate(lambdas):
            # a warm start needs its Xw too (the solver takes zeros otherwise)
            w = solver.solve(x, y, df, L1(float(lam)), w_init=w.copy(), Xw_init=xw.copy())[0]
            xw = np.asarray(x @ w[:p]) + (w[p] if fit_intercept else 0.0)
            coefs[i] = w[:p]
            if fit_intercept:
                icpt[i] = w[p]
        return coefs, icpt
    return fit


def _skglm_logistic():
    from skglm.datafits import Logistic
    return Logistic()


def _skglm_cox():
    from skglm.datafits import Cox
    return Cox()


def _glum_fit(prep, problem, lambdas, tol, threads):
    from glum import GeneralizedLinearRegressor
    fam = {"logistic": "binomial", "poisson": "poisson"}[problem.family]
    m = GeneralizedLinearRegressor(family=fam, alpha_search=True, alphas=np.asarray(lambdas),
                                   l1_ratio=1.0, fit_intercept=True, gradient_tol=tol,
                                   max_iter=MAX_ITER)
    kw = {"offset": prep["offset"]} if problem.family == "poisson" else {}
    m.fit(prep["x"], prep["y"], **kw)
    coefs = np.asarray(m.coef_path_)
    if coefs.shape[0] != len(lambdas):
        raise RuntimeError(f"glum returned {coefs.shape[0]} of {len(lambdas)} lambdas")
    return coefs, np.asarray(m.intercept_path_)


def _sklearn_logistic_fit(prep, problem, lambdas, tol, threads):
    # no path function for the L1 logistic model: warm-started fits over the grid (saga is
    # the solver that leaves the intercept unpenalized); C = 1 / (n λ)
    import warnings
    from sklearn.linear_model import LogisticRegression
    x, y = prep["x"], prep["y"]
    n = x.shape[0]
    m = LogisticRegression(l1_ratio=1.0, solver="saga", tol=tol, max_iter=MAX_ITER, warm_start=True)
    coefs = np.zeros((len(lambdas), x.shape[1]))
    icpt = np.zeros(len(lambdas))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i, lam in enumerate(lambdas):
            m.set_params(C=1.0 / (n * float(lam)))
            m.fit(x, y)
            coefs[i], icpt[i] = m.coef_[0], m.intercept_[0]
    return coefs, icpt


def _sksurv_fit(prep, problem, lambdas, tol, threads):
    from sksurv.linear_model import CoxnetSurvivalAnalysis
    n = prep["time"].shape[0]
    y = np.empty(n, dtype=[("event", bool), ("time", float)])
    y["event"], y["time"] = prep["event"] > 0, prep["time"]
    m = CoxnetSurvivalAnalysis(l1_ratio=1.0, alphas=np.asarray(lambdas), normalize=False, tol=tol,
                               max_iter=1_000_000, fit_baseline_model=False)
    m.fit(prep["x"], y)
    coefs = np.asarray(m.coef_).T
    if coefs.shape[0] != len(lambdas):
        raise RuntimeError(f"scikit-survival returned {coefs.shape[0]} of {len(lambdas)} lambdas")
    return coefs, np.zeros(len(lambdas))


def _sklearn_glasso_fit(prep, problem, lambdas, tol, threads):
    from sklearn.covariance import graphical_lasso
    # its own iteration cap (100 sweeps): a tighter tol is what buys accuracy
    _, prec = graphical_lasso(prep["s"], alpha=float(lambdas[0]), mode="cd", tol=tol,
                              enet_tol=min(1e-4, tol))
    return np.asarray(prec).reshape(1, -1), np.zeros(1)


# ----------------------------------------------------------------------------- registry

DENSE_SCALAR = ("lasso", "enet")

ADAPTERS: list[Adapter] = [
    Adapter("dunmo_glm", OURS, ("lasso", "enet", "mcp", "scad", "group_lasso", "sgl",
                                "sparse_lasso", "mmap_mcp") + GLM_KINDS + ("glasso",),
            tol0=1e-6, fit=_ours_fit, prepare=_ours_prepare, parallel=True, ours=True,
            ref_tol=1e-12, tol_ceiling_by_kind={"glasso": 1.0}),
    # the GLM lasso through the scalar path (MCP, gamma = 1e10), for comparing the two paths
    Adapter("dunmo_glm mcp", OURS, tuple(_OUR_MCP_FN), tol0=1e-6, fit=_ours_glm_fit(True),
            prepare=_ours_prepare, default=False),
    # the same core solvers driven from C++ (bench/cpp), for measuring and profiling the
    # solvers before, and apart from, the Python entries
    Adapter("dunmo core (C++)", "core:path_bench", tuple(CORE_KIND), tol0=1e-6, default=False),
    Adapter("glmnet (R)", "R:glmnet", ("lasso", "enet", "sparse_lasso") + GLM_KINDS, tol0=1e-7,
            ref_tol=1e-12),
    Adapter("sklearn", "sklearn", ("lasso", "enet", "sparse_lasso"), tol0=5e-7,
            fit=_sklearn_fit(False), prepare=_plain_prepare),
    Adapter("sklearn+Gram", "sklearn", ("lasso", "enet"), tol0=5e-7,
            fit=_sklearn_fit(True), prepare=_plain_prepare, parallel=True),
    Adapter("skglm", "skglm", ("lasso", "enet", "mcp", "scad", "sparse_lasso", "mmap_mcp"),
            tol0=1e-4, fit=_skglm_fit, prepare=_plain_prepare, jit=True, ref_tol=1e-10),
    # skglm's Poisson datafit has no offset: not on the Poisson problem
    Adapter("skglm logistic", "skglm", ("logistic", "sparse_logistic"), tol0=1e-4,
            fit=_skglm_prox_newton_path(_skglm_logistic, True), prepare=_plain_prepare, jit=True,
            ref_tol=1e-10),
    Adapter("skglm cox", "skglm", ("cox",), tol0=1e-4,
            fit=_skglm_prox_newton_path(_skglm_cox, False), prepare=_plain_prepare, jit=True,
            ref_tol=1e-10),
    Adapter("glum", "glum", ("logistic", "sparse_logistic", "poisson"), tol0=1e-4,
            fit=_glum_fit, prepare=_plain_prepare, ref_tol=1e-10),
    Adapter("sklearn logistic", "sklearn", ("logistic", "sparse_logistic"), tol0=1e-4,
            fit=_sklearn_logistic_fit, prepare=_plain_prepare),
    Adapter("scikit-survival", "sksurv", ("cox",), tol0=1e-7, fit=_sksurv_fit,
            prepare=_plain_prepare, ref_tol=1e-12),
    # graphical lasso: all three pass at 1e-1 on these problems, so the search may go on to 1
    Adapter("sklearn glasso", "sklearn", ("glasso",), tol0=1e-4, fit=_sklearn_glasso_fit,
            prepare=_plain_prepare, ref_tol=1e-12, tol_ceiling=1.0),
    Adapter("glasso (R)", "R:glasso", ("glasso",), tol0=1e-4, ref_tol=1e-12, tol_ceiling=1.0),
    Adapter("skglm group", "skglm", ("group_lasso", "sgl"), tol0=1e-4,
            fit=_skglm_group_fit, prepare=_plain_prepare, jit=True),
    # celer's sparse path with implicit centring ran ~50x slower than its dense path on the
    # quick problem and missed the target at its default settings: left out of sparse_lasso.
    Adapter("celer", "celer", ("lasso", "enet", "group_lasso"), tol0=5e-7,
            fit=_celer_fit, prepare=_plain_prepare),
    Adapter("adelie", "adelie", ("lasso", "enet", "group_lasso"), tol0=1e-7,
            fit=_adelie_fit, prepare=_plain_prepare, parallel=True),
]


def by_name(name: str) -> Adapter:
    for a in ADAPTERS:
        if a.name == name:
            return a
    raise KeyError(name)


def availability(adapter: Adapter, problem: Problem | None = None) -> tuple[bool, str]:
    """(available, note). For our module also checks that the problem's function exists."""
    if adapter.package.startswith("R:"):
        return r_package_available(adapter.package[2:])
    if adapter.package == "core:path_bench":
        return core_available()
    try:
        mod = importlib.import_module(adapter.package)
    except Exception as e:  # noqa: BLE001 - any import failure means "not installed"
        return False, f"not installed ({type(e).__name__})"
    if adapter.ours:
        try:
            core = _core()
        except Exception as e:  # noqa: BLE001
            return False, f"module not built ({type(e).__name__})"
        if problem is not None:
            fn = our_function(problem, mcp=adapter.name.endswith("mcp"))
            if not hasattr(core, fn):
                return False, f"not available yet ({fn} missing)"
        return True, getattr(mod, "__version__", "dev")
    return True, getattr(mod, "__version__", "?")
