"""Logistic path functions: the default grid starts at the null model (the first feature enters at
its second lambda, the intercept unpenalized), and the edge cases: no Newton step or no sweep
is never converged, one-class responses, zero rows, given or empty grids, no features."""
import numpy as np
import pytest

from dunmo_glm import _core
from helpers import csc_args, internal_error
from logistic_common import GROUPS, logistic_data


def rare_binary_data(n=400, p=8, seed=2):
    """0/1 features, about 5% ones in y: where a grid from beta = 0 starts far too high."""
    rng = np.random.default_rng(seed)
    x = (rng.uniform(size=(n, p)) < 0.3).astype(float)
    y = (rng.uniform(size=n) < 0.03 + 0.08 * x[:, 0]).astype(float)
    return x, y


# ---- the grid starts at the null model --------------------------------------------------------

ALL_DENSE = [("mcp", ()), ("scad", ()), ("group_lasso", (GROUPS,)), ("group_mcp", (GROUPS,)),
             ("sparse_group_lasso", (GROUPS,)), ("sparse_group_mcp", (GROUPS,)),
             ("sparse_group_scad", (GROUPS,))]


@pytest.mark.parametrize("name,lead", ALL_DENSE, ids=[n for n, _ in ALL_DENSE])
def test_the_default_grid_starts_where_the_first_feature_enters(name, lead):
    x, y = rare_binary_data(p=6)
    ybar = y.mean()
    for form, args in (("", (x,)), ("_sparse", csc_args(x))):
        coefs, intercepts, lambdas, _ = getattr(_core, f"solve_logistic_{name}_path{form}")(
            *args, y, *lead)
        np.testing.assert_array_equal(coefs[0], 0.0)
        assert intercepts[0] == pytest.approx(np.log(ybar / (1 - ybar)), abs=1e-9)
        assert np.count_nonzero(coefs[1]) >= 1
        # lambda_max is the gradient at the null model
        grad = np.abs(x.T @ (y - ybar)) / len(y)
        if name in ("mcp", "scad"):
            assert lambdas[0] == pytest.approx(grad.max(), rel=1e-9)
        assert lambdas[-1] == pytest.approx(lambdas[0] * 1e-3, rel=1e-12)


def test_on_centred_gaussian_features_the_grid_never_starts_below_the_first_entry():
    # lambda_max from beta = 0 (the intercept at 0 too) can fall below the first entry here
    for seed in range(20):
        rng = np.random.default_rng(seed)
        x = rng.standard_normal((80, 10))
        x -= x.mean(axis=0)
        y = (rng.uniform(size=80) < 1.0 / (1.0 + np.exp(-(1.5 + 0.8 * x[:, 0])))).astype(float)
        for func, lead in ((_core.solve_logistic_mcp_path, ()),
                           (_core.solve_logistic_group_lasso_path,
                            (np.repeat(np.arange(5), 2),)),
                           (_core.solve_logistic_group_lasso_path, (np.arange(10),))):
            coefs = func(x, y, *lead, n_lambdas=20)[0]
            np.testing.assert_array_equal(coefs[0], 0.0)
            assert np.count_nonzero(coefs[1]) >= 1, seed


def test_the_least_squares_paths_share_one_default_grid():
    rng = np.random.default_rng(4)
    x = rng.standard_normal((50, 6)) + 2.0
    y = x[:, 0] - x[:, 1] + 3.0 + rng.standard_normal(50)
    dense = _core.solve_mcp_ls_path(x, y)[2]
    np.testing.assert_allclose(_core.solve_mcp_ls_path_sparse(*csc_args(x), y)[2], dense,
                               rtol=1e-12)
    np.testing.assert_allclose(_core.solve_elastic_net_ls_path_sparse(*csc_args(x), y)[2],
                               _core.solve_elastic_net_ls_path(x, y)[2], rtol=1e-12)


def test_the_first_row_of_a_default_least_squares_path_is_exactly_zero():
    # AR(1) columns: the tall route's gradient at lambda_max can round one ulp above it
    rng = np.random.default_rng(0)
    z = rng.standard_normal((80, 40))
    x = np.empty_like(z)
    x[:, 0] = z[:, 0]
    for j in range(1, 40):
        x[:, j] = 0.5 * x[:, j - 1] + np.sqrt(0.75) * z[:, j]
    y = x[:, :5].sum(axis=1) + rng.standard_normal(80)
    for seed in range(5):
        yy = y + np.random.default_rng(seed).standard_normal(80)
        coefs = _core.solve_elastic_net_ls_path(x, yy, alpha=1.0)[0]
        np.testing.assert_array_equal(coefs[0], 0.0)
        assert np.count_nonzero(coefs[1]) >= 1


@pytest.mark.parametrize("func", [_core.solve_logistic_mcp_path, _core.solve_mcp_ls_path])
def test_a_ratio_of_zero_ends_the_grid_at_zero(func):
    x, y = logistic_data()
    lambdas = func(x, y, n_lambdas=4, lambda_min_ratio=0.0)[2]
    assert lambdas[0] > 0 and np.all(np.isfinite(lambdas))
    np.testing.assert_array_equal(lambdas[1:], 0.0)


def test_the_sparse_group_lasso_leaves_the_intercept_unpenalized():
    x, y = rare_binary_data(p=6)
    ybar = y.mean()
    for func, args in ((_core.solve_logistic_sparse_group_lasso_path, (x,)),
                       (_core.solve_logistic_sparse_group_lasso_path_sparse, csc_args(x))):
        coefs, intercepts, lambdas, _ = func(*args, y, GROUPS, lambdas=np.array([10.0, 1e3]))
        np.testing.assert_array_equal(coefs, 0.0)
        np.testing.assert_allclose(intercepts, np.log(ybar / (1 - ybar)), atol=1e-8)
        # lambda_max: the exact root over the three feature groups, the intercept not counted
        lmax = func(*args, y, GROUPS, n_lambdas=1)[2][0]
        grad = x.T @ (y - ybar) / len(y)
        gw_only = max(np.linalg.norm(grad[GROUPS == g]) for g in range(3)) / 0.5
        assert 0 < lmax < gw_only


# ---- edge cases --------------------------------------------------------------------------------

def test_alpha_is_reported_only_at_the_first_newton_step():
    x, y = logistic_data(p=6)
    for func, lead in ((_core.solve_logistic_sparse_group_lasso_path, ()),
                       (_core.solve_logistic_sparse_group_mcp_path, ()),
                       (_core.solve_logistic_sparse_group_scad_path, ())):
        for kw in (dict(max_outer=0), dict(n_lambdas=0), dict(lambdas=np.array([]))):
            coefs, intercepts, lambdas, info = func(x, y, GROUPS, alpha=1.5, **kw)
            np.testing.assert_array_equal(coefs, 0.0)
            assert not any(info["outer_converged"])
        with pytest.raises(BaseException, match=r"^alpha must be in \[0, 1\] \(got 1.5\)$") as e:
            func(x, y, GROUPS, alpha=1.5)
        assert internal_error(e)


@pytest.mark.parametrize("name,lead", ALL_DENSE, ids=[n for n, _ in ALL_DENSE])
def test_no_newton_step_or_no_sweep_is_not_converged(name, lead):
    x, y = logistic_data(p=6)
    func = getattr(_core, f"solve_logistic_{name}_path")
    coefs, intercepts, lambdas, info = func(x, y, *lead, n_lambdas=5, max_outer=0)
    # the path starts at the null model and stays there
    np.testing.assert_array_equal(coefs, 0.0)
    np.testing.assert_allclose(intercepts, np.log(y.mean() / (1 - y.mean())), atol=1e-9)
    assert info["outer_iters"] == [0] * 5 and info["inner_iters"] == [0] * 5
    assert info["outer_converged"] == [False] * 5
    coefs, intercepts, lambdas, info = func(x, y, *lead, n_lambdas=5, max_iter=0)
    assert info["outer_converged"] == [False] * 5
    assert info["inner_iters"] == [0] * 5
    # with lambdas given the path starts at zero: ln 2 without a step
    info = func(x, y, *lead, lambdas=np.array([0.1, 0.05]), max_outer=0)[3]
    np.testing.assert_allclose(info["final_losses"], np.log(2.0), rtol=1e-15)


@pytest.mark.parametrize("name,lead", ALL_DENSE, ids=[n for n, _ in ALL_DENSE])
def test_degenerate_responses_and_shapes(name, lead):
    x, y = logistic_data(n=30, p=6)
    func = getattr(_core, f"solve_logistic_{name}_path")
    # one class only: the intercept runs towards infinity, the features never enter
    for yy in (np.zeros(30), np.ones(30)):
        coefs, intercepts, lambdas, info = func(x, yy, *lead, n_lambdas=5)
        assert np.all(np.isfinite(coefs)) and np.all(np.isfinite(intercepts))
        assert np.all(np.isfinite(lambdas))
        assert np.all(np.sign(intercepts) == (1 if yy[0] else -1))
    # zero rows: no crash, a path of the right shape
    coefs, intercepts, lambdas, info = func(x[:0], y[:0], *lead, n_lambdas=3)
    assert coefs.shape == (len(lambdas), 6)
    # lambdas given and unsorted: used as given; n_lambdas 0 and 1
    given = np.array([0.01, 0.2, 0.01])
    np.testing.assert_array_equal(func(x, y, *lead, lambdas=given)[2], given)
    assert func(x, y, *lead, n_lambdas=0)[0].shape == (0, 6)
    one = func(x, y, *lead, n_lambdas=1)
    assert one[2][0] == func(x, y, *lead, n_lambdas=7)[2][0]
    np.testing.assert_array_equal(one[0], 0.0)


@pytest.mark.parametrize("name", ["group_lasso", "group_mcp", "sparse_group_lasso",
                                  "sparse_group_mcp", "sparse_group_scad"])
def test_no_features_fits_the_intercept_alone(name):
    _, y = logistic_data(n=30)
    x = np.zeros((30, 0))
    coefs, intercepts, lambdas, info = getattr(_core, f"solve_logistic_{name}_path")(
        x, y, np.zeros(0, dtype=np.int64), lambdas=np.array([0.1]))
    assert coefs.shape == (1, 0)
    assert intercepts[0] == pytest.approx(np.log(y.mean() / (1 - y.mean())), abs=1e-7)
