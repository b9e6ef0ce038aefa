"""Plain helpers shared by the test modules (the pytest fixtures live in conftest.py): seeded
problems, CSC arguments and matrix files, the flag grid of the intercept and scaling options,
the optimality conditions of the separable least-squares paths, and the internal-error test."""
import numpy as np

FLAGS = [dict(fit_intercept=fi, standardize_x=sx) for fi in (True, False) for sx in (False, True)]
FLAG_IDS = [f"fi={f['fit_intercept']}-sx={f['standardize_x']}" for f in FLAGS]


def regression_data(n=40, p=8, seed=0, noise=0.1):
    """A small seeded regression problem with a sparse truth and non-centred columns."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p)) * rng.uniform(0.5, 3.0, p) + rng.uniform(-2, 2, p)
    beta = np.zeros(p)
    beta[: min(3, p)] = [2.0, -1.5, 1.0][: min(3, p)]
    y = x @ beta + 0.7 + noise * rng.standard_normal(n)
    return x, y


def sparse_data(n=40, p=9, seed=0, density=0.5):
    """A seeded regression problem on a matrix with exact zeros and non-centred columns."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p)) * rng.uniform(0.5, 3.0, p) + rng.uniform(-1, 1, p)
    x[rng.uniform(size=(n, p)) > density] = 0.0
    if p > 4:
        x[:, 4] = 0.0  # a column without stored values: scale 1
    beta = np.zeros(p)
    beta[:3] = [2.0, -1.5, 1.0][: min(3, p)]
    y = x @ beta + 0.7 + 0.1 * rng.standard_normal(n)
    return x, y


def csc_args(x):
    """(x_data, x_indices, x_indptr, n_rows, n_cols) with every non-zero stored in row order."""
    n, p = x.shape
    data, indices, indptr = [], [], [0]
    for j in range(p):
        rows = np.flatnonzero(x[:, j])
        data.extend(x[rows, j])
        indices.extend(rows)
        indptr.append(len(data))
    return (np.array(data, dtype=np.float64), np.array(indices, dtype=np.int64),
            np.array(indptr, dtype=np.int64), n, p)


def write_matrix(path, x, dtype="<f8"):
    """Writes x column by column (tofile writes C order, hence the transpose)."""
    np.ascontiguousarray(x.T).astype(dtype).tofile(path)
    return str(path)


def glmnet_scales(x):
    n = x.shape[0]
    s, ss = x.sum(axis=0), (x * x).sum(axis=0)
    mean = s / n
    var = np.maximum((ss - mean * (mean * n)) / n, 0.0)
    sd = np.sqrt(var)
    return np.where(sd > 1e-12, sd, 1.0)


def penalty_slope(kind, b, lam_j, shape):
    """Derivative of the penalty term of one coefficient at b != 0 (lam_j = lambda * w_j)."""
    u, s = abs(b), np.sign(b)
    if kind == "enet":
        return lam_j * (shape * s + (1.0 - shape) * b)
    if kind == "mcp":
        return s * max(lam_j - u / shape, 0.0)
    if u <= lam_j:
        return lam_j * s
    if u <= shape * lam_j:
        return s * (shape * lam_j - u) / (shape - 1.0)
    return 0.0


def kkt_violation(kind, shape, z, r, coef, lam_w, sw=None):
    """Largest violation of the optimality conditions of
    sum_i sw_i r_i^2 / (2n) + sum_j pen(coef_j; lam_w_j) with residual r = y - z @ coef
    (sw = 1 when absent)."""
    n = z.shape[0]
    grad = -(z.T @ (r if sw is None else sw * r)) / n
    worst = 0.0
    for g, b, lj in zip(grad, coef, lam_w):
        if lj == 0.0 or b != 0.0:
            worst = max(worst, abs(g + (penalty_slope(kind, b, lj, shape) if lj else 0.0)))
        else:
            worst = max(worst, abs(g) - (lj * shape if kind == "enet" else lj))
    return worst


def intercept_column_kkt(kind, shape, x, y, coef, intercept, lam, weights, standardize_x,
                         fit_intercept=True, sw=None, psi=None):
    """kkt_violation of the problem the intercept-column paths solve:
    ||y - Z b||^2 / (2n) + sum_j pen(b_j; lam * w_j / s_j), Z = [x / s, 1],
    b = [coef * s, intercept] (without fit_intercept Z = x / s, b = coef * s); the intercept
    is unpenalized. With psi, the loss is sum_i sw_i rho(y_i - z_i b) / n with rho' = psi odd
    (the Huber loss: psi clips at delta)."""
    # the elastic net under standardize_x fits the caller's-scale model: check it there
    z, b, s = solved_problem(x, coef, intercept, standardize_x and kind != "enet", fit_intercept)
    lam_w = lam * weights / s
    if fit_intercept:
        lam_w = np.append(lam_w, 0.0)
    r = y - z @ b
    return kkt_violation(kind, shape, z, r if psi is None else psi(r), b, lam_w, sw)


def solved_problem(x, coef, intercept, standardize_x, fit_intercept):
    """The design Z = [x / s, 1] and coefficients b = [coef * s, intercept] the path solves
    (without fit_intercept Z = x / s, b = coef * s); s = the column scales or ones."""
    s = glmnet_scales(x) if standardize_x else np.ones(x.shape[1])
    z, b = x / s, coef * s
    if fit_intercept:
        z, b = np.column_stack([z, np.ones(len(x))]), np.append(b, intercept)
    return z, b, s


def internal_error(excinfo):
    """True when the raised exception is the module's internal-error type (not an
    Exception); excinfo is what pytest.raises gives."""
    return (type(excinfo.value).__name__ == "InternalError"
            and not isinstance(excinfo.value, Exception))


# The penalties of the multi-output paths (multitask, multinomial): the form's shape parameter.
GROUP_FORMS = {"lasso": (None, None), "elastic_net": ("alpha", 0.6), "mcp": ("gamma", 3.0),
               "scad": ("a", 3.7)}


def group_shape_kw(form):
    name, value = GROUP_FORMS[form]
    return {} if name is None else {name: value}


def group_slope(form, shape, u, lam_w):
    """Size of a group penalty's derivative along b / ||b|| at ||b|| = u for the group weight
    lam_w = lambda * w_j / s_j (elastic net: lam_w (alpha ||b|| + (1 - alpha) ||b||^2 / 2))."""
    if form == "lasso":
        return lam_w
    if form == "elastic_net":
        return lam_w * (shape + (1.0 - shape) * u)
    if form == "mcp":
        return max(lam_w - u / shape, 0.0)
    if u <= lam_w:
        return lam_w
    if u <= shape * lam_w:
        return (shape * lam_w - u) / (shape - 1.0)
    return 0.0


def group_zero_threshold(form, shape, lam_w):
    """Largest gradient norm of a group kept at zero."""
    return lam_w * shape if form == "elastic_net" else lam_w
