# Regenerates the reference numbers of test_reference_solvers.cpp (scikit-learn, statsmodels).
import numpy as np
from sklearn.covariance import graphical_lasso
import statsmodels.api as sm
rng = np.random.default_rng(7)
# graphical lasso reference
z = rng.standard_normal((40, 5)); x = z.copy()
for j in range(1, 5): x[:, j] += 0.6 * x[:, j-1]
S = x.T @ x / 40
S = np.round(S, 6)
cov, prec = graphical_lasso(S, alpha=0.1, mode='cd', tol=1e-12, max_iter=2000, enet_tol=1e-12)
np.set_printoptions(precision=17)
print("S", repr(S.ravel().tolist()))
print("prec", repr(prec.ravel().tolist()))
# Cox reference: n=30, p=3, tied times
X = np.round(rng.standard_normal((30, 3)), 4)
eta = X @ np.array([0.8, -0.5, 0.3])
t = np.floor(6 * rng.uniform(size=30) * np.exp(-eta))
e = (rng.uniform(size=30) < 0.8).astype(float); e[0] = 1
for ties in ["efron", "breslow"]:
    m = sm.PHReg(t, X, status=e, ties=ties).fit(tol=1e-14, maxiter=500)
    print(ties, repr(m.params.tolist()))
print("X", repr(X.ravel().tolist()))
print("t", repr(t.tolist()))
print("e", repr(e.tolist()))
