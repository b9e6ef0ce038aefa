"""Compares the registration table printed by dump_table with the signature naming rules and
the conversion kind of every parameter name."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from signature_rules import REGISTRATION_ORDER, expected_signature  # noqa: E402

KINDS = {
    "f64_2d": "x sample_cov",
    "opt_f64_2d": "edge_weights",
    "f64_1d": "y time event labels x_data",
    "opt_f64_1d": "lambdas weights sample_weights coord_weights offset",
    "i64_1d": "groups x_indices x_indptr",
    "count": "n_rows n_cols n_lambdas max_iter n_classes max_outer max_outer_iter inner_max_iter",
    "acceleration": "acceleration",
    "float": "lambda_ gamma a alpha q eps delta lambda_min_ratio tol outer_tol inner_tol "
             "diag_offset rho primal_tol dual_tol",
    "text": "screening ties path",
    "flag": "fit_intercept standardize_x parallel",
    "matrix_list": "sample_covs",
    "float_list": "n_samples",
    "chunk_list": "chunks",
}
KIND_OF = {name: kind for kind, names in KINDS.items() for name in names.split()}


def main(exe):
    lines = subprocess.run([exe], check=True, capture_output=True, text=True).stdout.splitlines()
    rows = []
    for line in lines:
        if line.startswith("  "):
            name, kind = line.split()
            rows[-1][1].append((name, kind))
        else:
            rows.append((line, []))
    errors = []
    names = [sig[: sig.index("(")] for sig, _ in rows]
    if names != REGISTRATION_ORDER:
        errors.append("names or order differ from the registration order")
    for (sig, params), name in zip(rows, names):
        if sig != expected_signature(name):
            errors.append(f"{name}: {sig} != {expected_signature(name)}")
        for pname, kind in params:
            want = "f64_2d" if (pname == "y" and "multitask" in name) else KIND_OF[pname]
            if kind != want:
                errors.append(f"{name}: parameter {pname} has kind {kind}, expected {want}")
    for e in errors:
        print(e)
    print(f"{len(rows)} rows checked, {len(errors)} errors")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
