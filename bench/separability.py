"""Linear separability of the survey's classification data sets (a feasibility LP).

Where the classes are linearly separable, the logistic and multinomial loss has no finite
minimiser without a penalty, and neither has a penalty that is bounded (MCP, SCAD) at small λ:
the coefficients grow with every Newton step and "not converged" is the right flag there.

    python bench/separability.py             # breast_cancer, digits 0-4 and the survey's B

Binary: find (w, b) with s_i (x_i . w + b) >= 1 for every row (s_i = ±1). Multiclass: find one
(w_k, b_k) per class with (x_i, 1) . (w_{y_i} - w_k) >= 1 for every row i and every k != y_i.
"""
import os
import sys

import numpy as np
from scipy.optimize import linprog

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import convergence_survey as cs  # noqa: E402
import maths  # noqa: E402


def multiclass_separable(x, labels, k):
    n, p = x.shape
    xa = np.column_stack([x, np.ones(n)])
    q = p + 1
    rows = []
    for i in range(n):
        c = int(labels[i])
        for other in range(k):
            if other == c:
                continue
            r = np.zeros(k * q)
            r[c * q:(c + 1) * q] = -xa[i]
            r[other * q:(other + 1) * q] = xa[i]
            rows.append(r)
    res = linprog(np.zeros(k * q), A_ub=np.array(rows), b_ub=-np.ones(len(rows)),
                  bounds=[(None, None)] * (k * q), method="highs")
    return res.status == 0


def standardized(x):
    sd = x.std(0)
    return (x - x.mean(0)) / np.where(sd > 0, sd, 1.0)


def main():
    for name in ("C", "B"):
        d = cs.dataset("logistic", name)
        print(f"logistic {name}: separable = {maths.binary_separable(standardized(d['x']), d['y'])}")
        d = cs.dataset("multinomial", name)
        sep = multiclass_separable(standardized(d["x"]), d["labels"], d["n_classes"])
        print(f"multinomial {name}: separable = {sep}")


if __name__ == "__main__":
    main()
