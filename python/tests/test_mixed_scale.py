"""Fits on raw columns of mixed spread, as users pass them: a calendar year, an age in days, a
lab value stored for a third of the rows, a unit normal, a normal offset by 10 000, a 0/1 flag,
money in the millions and a column of spread 1e-2, in groups of two.

Every lambda a default call flags converged must be within 1e-4 of a tight solve, the error
measured in units of each column's spread relative to the path's largest coefficient:

    max_j |b_j - b*_j| sd_j / max_{lambda, j} |b*_j| sd_j

The reference is a tight solve of the dense form at the same lambdas (only its converged rows
are used); both the dense and the CSC default calls are held to it, and where the family
reports objectives the tight objective must not be above the default's.
"""
import numpy as np
import pytest

import dunmo_glm as d
from helpers import csc_args

N = 200
TIGHT = dict(tol=1e-12, max_iter=20000)
TIGHT_OUTER = dict(max_outer=200, outer_tol=1e-12)
DEFAULT = dict(n_lambdas=20)  # the defaults, on a shorter grid


def _data(seed, wide, n=N):
    rng = np.random.default_rng(seed)
    year = np.round(2000 + 12 * rng.standard_normal(n))
    age_days = np.round(20000 + 4400 * rng.standard_normal(n))
    lab = np.where(rng.random(n) < 1 / 3, 8000 + 500 * rng.standard_normal(n), 0.0)
    unit = rng.standard_normal(n)
    offset = 10000 + rng.standard_normal(n)
    flag = (rng.random(n) < 0.4).astype(float)
    cols = [year, age_days, lab, unit, offset, flag]
    if wide:  # money in the millions and a column of spread 1e-2
        cols += [3e6 + 1e6 * rng.standard_normal(n), 0.01 * rng.standard_normal(n)]
    x = np.column_stack(cols)
    sd = x.std(axis=0)
    z = (x - x.mean(axis=0)) / sd
    coef = np.array([0.6, -0.5, 0.4, 0.5, 0.0, 0.4, 0.3, -0.3])[: x.shape[1]]
    eta = z @ coef
    t = rng.exponential(np.exp(-eta))
    c = rng.exponential(2.0 * np.median(t), n)
    responses = {
        "ls": (eta + 0.5 * rng.standard_normal(n),),
        "mt": (np.column_stack([eta + 0.5 * rng.standard_normal(n),
                                z[:, ::-1] @ coef
                                + 0.5 * rng.standard_normal(n)]),),
        "bin": ((rng.random(n) < 1 / (1 + np.exp(-eta))).astype(float),),
        "cnt": (rng.poisson(np.exp(0.5 * eta)).astype(float),),
        "cox": (np.minimum(t, c), (t <= c).astype(float)),
    }
    return x, responses, np.arange(x.shape[1]) // 2, sd


def _big_group(wide, n=N, members=34):
    """The raw columns and `members` unit normals (not in the responses): group 0 holds the raw
    columns and the first normals (`members` in all), group 1 the rest."""
    x0, responses, _, _ = _data(0, wide, n)
    rng = np.random.default_rng(5)
    x = np.column_stack([x0, rng.standard_normal((n, members))])
    return x, responses, np.repeat([0, 1], [members, x.shape[1] - members]), x.std(axis=0)


# clinical columns (sd 0.5 to 4 400), and the same with columns from 1e-2 to 1e6; at n = 300
# the year enters the GLM paths well before their end, its coefficient moving with the intercept
MIXED = {"clinical": _data(0, False), "clinical300": _data(0, False, n=300),
         "wide": _data(0, True), "wide2": _data(2, True)}
# the same columns in one group of 34 members
BIG = {"big": _big_group(False), "wide_big": _big_group(True)}
DATA = {**MIXED, **BIG}

# (function, response, takes groups, takes max_outer / outer_tol)
CASES = [
    ("solve_elastic_net_ls_path", "ls", False, False),
    ("solve_mcp_ls_path", "ls", False, False),
    ("solve_scad_ls_path", "ls", False, False),
    ("solve_bridge_ls_path", "ls", False, True),
    ("solve_group_lasso_ls_path", "ls", True, False),
    ("solve_group_elastic_net_ls_path", "ls", True, False),
    ("solve_group_mcp_ls_path", "ls", True, True),
    ("solve_group_scad_ls_path", "ls", True, True),
    ("solve_sparse_group_lasso_ls_path", "ls", True, False),
    ("solve_sparse_group_mcp_ls_path", "ls", True, True),
    ("solve_sparse_group_scad_ls_path", "ls", True, True),
    ("solve_multitask_lasso_ls_path", "mt", False, False),
    ("solve_multitask_elastic_net_ls_path", "mt", False, False),
    ("solve_multitask_mcp_ls_path", "mt", False, True),
    ("solve_multitask_scad_ls_path", "mt", False, True),
]
for _fam, _key in (("logistic", "bin"), ("poisson", "cnt"), ("cox", "cox")):
    CASES += [(f"solve_{_fam}_group_lasso_path", _key, "single", True),
              (f"solve_{_fam}_mcp_path", _key, False, True),
              (f"solve_{_fam}_scad_path", _key, False, True)]
    CASES += [(f"solve_{_fam}_{_pen}_path", _key, True, True)
              for _pen in ("group_lasso", "group_mcp", "sparse_group_lasso", "sparse_group_mcp",
                           "sparse_group_scad")]



# (function, form, data) rows whose default call stops short of its tolerance at more than a
# tenth of the lambdas (flagged so, not wrong): each is removed by the change that fixes it
# (a fixed row fails until it is removed)
STOPS_EARLY: set = set()


def _call(data, name, sparse, key, grouped, **kw):
    x, responses, groups, _ = DATA[data]
    fn = getattr(d, name + ("_sparse" if sparse else ""))
    xs = csc_args(x) if sparse else (x,)
    if grouped == "single":  # a lasso asked for as one group per column
        groups = np.arange(groups.size)
    return fn(*xs, *responses[key], *((groups,) if grouped else ()), **kw)


def _flags(info):
    return np.asarray(info.get("converged", info.get("outer_converged")), dtype=bool)


_REFS = {}


def _reference(data, name, key, grouped, outer):
    """The dense default call's lambdas and a tight dense solve at them (cached)."""
    if (data, name, grouped) not in _REFS:
        _, _, lams, _ = _call(data, name, False, key, grouped, **DEFAULT)
        tight = dict(TIGHT, **(TIGHT_OUTER if outer else {}))
        _REFS[data, name, grouped] = (lams,) + tuple(
            _call(data, name, False, key, grouped, lambdas=lams, **tight))
    return _REFS[data, name, grouped]


@pytest.mark.parametrize("data", list(MIXED))
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("name,key,grouped,outer", CASES, ids=[c[0] + ("-single" if c[2] == "single" else "") for c in CASES])
def test_converged_fits_match_a_tight_solve(name, key, grouped, outer, sparse, data):
    _check_against_tight_solve(name, key, grouped, outer, sparse, data)


# The GLM group paths with the raw columns in one group of 34 members (past the 32 of the
# small groups' exact steps): under proximal steps with the group's top curvature the columns
# of small spread crawled, 0.40-0.85 of lambda converged
GLM_GROUP_CASES = [c for c in CASES if c[2] is True and c[1] != "ls"]


@pytest.mark.parametrize("data", list(BIG))
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("name,key,grouped,outer", GLM_GROUP_CASES,
                         ids=[c[0] for c in GLM_GROUP_CASES])
def test_large_group_of_raw_columns_matches_a_tight_solve(name, key, grouped, outer, sparse, data):
    _check_against_tight_solve(name, key, grouped, outer, sparse, data)


# The least-squares group paths on the same data: on CSC input (the intercept a stored column
# of ones) the group's years and days crawled along the ones, 0.83 of lambda converged
LS_GROUP_CASES = [c for c in CASES if c[2] is True and c[1] == "ls"]


@pytest.mark.parametrize("data", list(BIG))
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("name,key,grouped,outer", LS_GROUP_CASES,
                         ids=[c[0] for c in LS_GROUP_CASES])
def test_large_group_of_raw_columns_ls_matches_a_tight_solve(name, key, grouped, outer, sparse,
                                                             data):
    _check_against_tight_solve(name, key, grouped, outer, sparse, data)


def _check_against_tight_solve(name, key, grouped, outer, sparse, data):
    lams, ref, _, _, ref_info = _reference(data, name, key, grouped, outer)
    ref_ok = _flags(ref_info)
    assert ref_ok.mean() >= 0.9, "the tight reference itself did not converge"
    coefs, _, got_lams, info = _call(data, name, sparse, key, grouped, lambdas=lams, **DEFAULT)
    np.testing.assert_array_equal(got_lams, lams)
    sd = DATA[data][3]
    p = sd.size
    shape = (p,) if coefs[0].size == p else (p, -1)
    sdv = sd.reshape((-1,) + (1,) * (len(shape) - 1))
    scale = max(np.max(np.abs(ref[i].reshape(shape)) * sdv) for i in np.flatnonzero(ref_ok))
    conv = _flags(info) & ref_ok
    errors = [np.max(np.abs(coefs[i] - ref[i]).reshape(shape) * sdv) / scale
              for i in np.flatnonzero(conv)]
    # (and the default call reaches its tolerance, not only says where it did not)
    share = _flags(info).mean()
    if (name, "csc" if sparse else "dense", data) in STOPS_EARLY:
        assert share < 0.9, "converges now: remove the row from STOPS_EARLY"
    else:
        assert share >= 0.9, f"only {share:.2f} of lambda converged"
    assert max(errors, default=0.0) <= 1e-4, (
        f"worst error {max(errors):.2e} at lambda #{int(np.argmax(errors))} of those flagged converged")
    objs, ref_objs = info.get("final_objs"), ref_info.get("final_objs")
    if objs is not None:
        objs, ref_objs = np.asarray(objs), np.asarray(ref_objs)
        excess = (ref_objs - objs)[conv] / np.maximum(np.abs(objs[conv]), 1e-300)
        assert np.all(excess <= 1e-9), f"tight objective above the default's by {excess.max():.1e}"


# ---- a group too large for exact group steps ----------------------------------------------

def _large_group_data(members=34):
    """The wide columns and `members` unit normals in one group with them (34: past the exact
    steps of well-conditioned groups; 257 and more: past 256 columns, once the largest exact
    step), the rest in another."""
    big = BIG["wide_big"] if members == 34 else _big_group(True, members=members)
    x, responses, groups, _ = big
    return x, responses["ls"][0], groups


def _slopes(form, lam, alpha, gamma=3.0):
    """The penalty of each form as (slope of the group term at norm u, slope of the coordinate
    term at |b_j|, ridge), group and coordinate weights 1; MCP's slope max(level - u / gamma, 0)."""
    def const(level):
        return lambda u: np.full(np.shape(u), level)

    def mcp(level):
        return lambda u: np.maximum(level - np.asarray(u) / gamma, 0.0)

    return {"group_lasso": (const(lam), const(0.0), 0.0),
            "group_elastic_net": (const(lam * alpha), const(0.0), lam * (1 - alpha)),
            "sparse_group_lasso": (const(lam * (1 - alpha)), const(lam * alpha), 0.0),
            "group_mcp": (mcp(lam), const(0.0), 0.0),
            "sparse_group_mcp": (mcp(lam * (1 - alpha)), mcp(lam * alpha), 0.0)}[form]


def _member_steps(x, y, groups, coef, b0, lam, alpha, form):
    """Each coefficient's step toward stationarity under its own curvature, in units of its
    column's spread: |v_j| / sd_j, v_j the distance of minus the gradient from the penalty's
    (Clarke) subdifferential (least squares over n, weights 1, the intercept free)."""
    n = x.shape[0]
    sd = x.std(axis=0)
    r = y - b0 - x @ coef
    grad = -(x - x.mean(axis=0)).T @ r / n
    group_slope, coord_slope, ridge = _slopes(form, lam, alpha)
    v = np.empty_like(coef)
    for g in np.unique(groups):
        m = groups == g
        b, gr = coef[m], grad[m]
        nb = np.linalg.norm(b)
        c, l1 = float(group_slope(nb)), coord_slope(np.abs(b))
        if nb > 0:
            s = gr + c * b / nb + ridge * b
            v[m] = np.where(b != 0, s + l1 * np.sign(b), np.sign(s) * np.maximum(np.abs(s) - l1, 0))
        else:
            a = np.sign(gr) * np.maximum(np.abs(gr) - l1, 0)
            na = np.linalg.norm(a)
            v[m] = a * max(0.0, 1 - c / na) if na > 0 else 0.0
    # the intercept: the mean residual, in its own units (spread 1)
    return np.max(np.abs(v) / sd), abs(r.mean())


def _assert_converged_only_where_stationary(form, sparse, members):
    x, y, groups = _large_group_data(members=members)
    fn = getattr(d, f"solve_{form}_ls_path" + ("_sparse" if sparse else ""))
    xs = csc_args(x) if sparse else (x,)
    coefs, b0, lams, info = fn(*xs, y, groups, **DEFAULT)
    conv = _flags(info)
    scale = np.max(np.abs(coefs) * x.std(axis=0))
    for i in np.flatnonzero(conv):
        step, shift = _member_steps(x, y, groups, coefs[i], b0[i], lams[i], 0.5, form)
        assert step <= 1e-5 * scale and shift <= 1e-5 * scale, (i, step, shift, scale)
    return conv


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("form", ["group_lasso", "group_elastic_net", "sparse_group_lasso"])
def test_large_ill_conditioned_group_converged_only_where_stationary(form, sparse):
    # money (sd 1e6) and a column of spread 1e-2 in one group of 34: a proximal sweep moves the
    # small columns by about their gradient over the money column's curvature, so a short sweep
    # says nothing about optimality; every lambda flagged converged must be stationary (and,
    # with the group's exact steps on its curvature, every lambda converges)
    assert _assert_converged_only_where_stationary(form, sparse, 34).all()


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csc"])
@pytest.mark.parametrize("form", ["group_lasso", "sparse_group_lasso", "group_mcp",
                                  "sparse_group_mcp"])
@pytest.mark.parametrize("members", [257, 260])
def test_group_past_256_raw_columns_converges_where_stationary(form, sparse, members):
    # the same columns in a group of 257 or 260: exact group steps at every group size, so
    # every lambda converges (0.60-0.69 did past 256 columns, proximal steps crawling), and a
    # lambda flagged converged is stationary for the penalty at its point, in units of each
    # column's spread
    assert _assert_converged_only_where_stationary(form, sparse, members).all()


def _offset_group_data():
    """Unit normals, a third of them offset by 10 000, in a group of 300 (centred in the CSC
    design rather than by the group steps) and 10 more in another; n = 400."""
    rng = np.random.default_rng(7)
    x = rng.standard_normal((400, 310))
    x[:, :100] += 10000.0
    y = x[:, 0] - x[:, 150] + 0.5 * x[:, 305] + 0.5 * rng.standard_normal(400)
    return x, y, np.repeat([0, 1], [300, 10])


# (data, form): years, days and a lab value in the group of 34, whose group steps move the
# intercept with them; columns offset by 10 000 in the group of 300, centred by the design
CSC_FIT_CASES = ([("group34", f) for f in ("group_lasso", "group_elastic_net",
                                           "sparse_group_lasso", "group_mcp", "sparse_group_scad")]
                 + [("group300", f) for f in ("group_lasso", "sparse_group_lasso", "group_mcp")]
                 # (group MCP over 250 of them, centred by the group steps, settled at 0.05 of
                 # lambda in 25 s)
                 + [("group250", "group_mcp")])


@pytest.mark.parametrize("standardize_x", [False, True])
@pytest.mark.parametrize("data,form", CSC_FIT_CASES)
def test_large_group_csc_fits_match_dense_on_columns_far_from_zero(data, form, standardize_x):
    # columns whose mean dominates their spread beside the CSC form's column of ones: the CSC
    # form converges at every lambda to the dense form's coefficients and fitted values (its
    # intercepts on the caller's columns), also when scaled
    if data == "group34":
        x, responses, groups, _ = BIG["big"]
        y = responses["ls"][0]
    else:
        x, y, groups = _offset_group_data()
        if data == "group250":
            groups = np.repeat([0, 1], [250, 60])
    name = f"solve_{form}_ls_path"
    outer = TIGHT_OUTER if "mcp" in form or "scad" in form else {}
    kw = dict(standardize_x=standardize_x)
    _, _, lams, _ = getattr(d, name)(x, y, groups, **DEFAULT, **kw)
    ref, ref_b0, _, ref_info = getattr(d, name)(x, y, groups, lambdas=lams, **TIGHT, **outer, **kw)
    coefs, b0, _, info = getattr(d, name + "_sparse")(*csc_args(x), y, groups, lambdas=lams, **kw)
    assert _flags(ref_info).all() and _flags(info).all()
    sd = x.std(axis=0)
    assert np.max(np.abs(coefs - ref) * sd) <= 1e-4 * np.max(np.abs(ref) * sd)
    fit, ref_fit = b0[:, None] + coefs @ x.T, ref_b0[:, None] + ref @ x.T
    assert np.max(np.abs(fit - ref_fit)) <= 1e-4 * y.std()


def _logistic_group_lasso_violation(x, y, groups, coefs, b0, lam):
    """The largest violation of the logistic group lasso's optimality conditions at one lambda,
    relative to it (group weights 1): ||g_b + lam b / ||b|| || on a nonzero group,
    (||g_b|| - lam)_+ on a zero one, g the gradient of the mean loss; and |mean(mu - y)| for the
    free intercept."""
    mu = 1.0 / (1.0 + np.exp(-(b0 + x @ coefs)))
    g = x.T @ (mu - y) / x.shape[0]
    worst = abs(np.mean(mu - y))
    for k in np.unique(groups):
        m = groups == k
        nb = np.linalg.norm(coefs[m])
        v = (np.linalg.norm(g[m] + lam * coefs[m] / nb) if nb > 0
             else max(np.linalg.norm(g[m]) - lam, 0.0))
        worst = max(worst, v)
    return worst / lam


@pytest.mark.parametrize("members", [34, 257])
def test_logistic_group_of_graded_raw_columns_meets_its_conditions(members):
    # years, days, a lab value beside unit normals in one group of 34 (its curvature graded
    # over 1e8: exact steps from an eigendecomposition), and with money and a column of spread
    # 1e-2 in one of 257, more members than rows (graded over 1e16, singular: coordinate steps
    # on the curvature): every lambda converges and meets the optimality conditions, and the
    # CSC form gives the dense form's coefficients
    x, responses, groups, sd = BIG["big"] if members == 34 else _big_group(True, members=members)
    y = responses["bin"][0]
    coefs, b0, lams, info = d.solve_logistic_group_lasso_path(x, y, groups, **DEFAULT)
    coefs_s, b0_s, _, info_s = d.solve_logistic_group_lasso_path_sparse(
        *csc_args(x), y, groups, lambdas=lams)
    assert _flags(info).all() and _flags(info_s).all()
    for k, lam in enumerate(lams):
        for c, b in ((coefs[k], b0[k]), (coefs_s[k], b0_s[k])):
            assert _logistic_group_lasso_violation(x, y, groups, c, b, lam) <= 1e-3, k
    assert np.max(np.abs(coefs_s - coefs) * sd) <= 1e-5 * np.max(np.abs(coefs) * sd)


# ---- multitask paths on CSC input ---------------------------------------------------------

@pytest.mark.parametrize("data", ["clinical", "wide"])
@pytest.mark.parametrize("pen", ["lasso", "elastic_net", "mcp", "scad"])
def test_multitask_csc_matches_dense_on_raw_columns(pen, data):
    # years, days and money beside the intercept: the CSC form converges at every lambda and
    # gives the dense form's coefficients and fitted values (its intercepts on the raw columns)
    x, responses, _, sd = DATA[data]
    y = responses["mt"][0]
    name = f"solve_multitask_{pen}_ls_path"
    coefs, b0, lams, info = getattr(d, name)(x, y, **DEFAULT)
    coefs_s, b0_s, _, info_s = getattr(d, name + "_sparse")(*csc_args(x), y, lambdas=lams)
    assert np.all(_flags(info)) and np.all(_flags(info_s))
    p, T = x.shape[1], y.shape[1]
    scale = np.max(np.abs(coefs).reshape(-1, p, T) * sd[:, None])
    err = np.abs(coefs_s - coefs).reshape(-1, p, T) * sd[:, None]
    assert err.max() <= 1e-5 * scale
    fit = b0[:, None, :] + np.einsum("ij,ljt->lit", x, coefs.reshape(-1, p, T))
    fit_s = b0_s[:, None, :] + np.einsum("ij,ljt->lit", x, coefs_s.reshape(-1, p, T))
    assert np.max(np.abs(fit_s - fit)) <= 1e-5 * y.std()
