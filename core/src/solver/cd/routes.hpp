// Where the scalar coordinate-descent family looks past the DesignMatrix, Datafit and Penalty
// interfaces (dynamic_cast to a concrete type) for a faster route to the same numbers. Every
// route falls back to the interface calls when the cast fails, so a new design form, loss or
// penalty works without touching these; to give it a fast route too, extend the places below.
//
// cd/column_routes.hpp (the column access of the sweeps)
//   dense_columns    LeastSquares on DenseMatrix or GramDesign: contiguous columns read directly
//   sparse_parts     LeastSquares on SparseCSC, or Standardized over SparseCSC: stored entries,
//                    the adapter's column scales applied as it applies them
//   with_columns     LeastSquares with one tie group (the Cox model): the centred dense and CSC
//                    forms of centred_columns.hpp; CurvatureModel: the model's own updates
// cd/coordinate_descent.cpp and its sweeps, cd/coordinate_sweeps.hpp
//   iterate          LeastSquares: the bound on the working set's KKT residual (kkt_bound,
//                    untied), the centred updates of a tied loss; ElasticNet (through
//                    ElasticNet::for_all_of, penalty/separable.hpp): its prox without the index
//                    check and the virtual call; a penalty with closed coordinate terms
//                    (Penalty::shrink_terms: group penalties over single coefficients) likewise;
//                    the dense form with sample weights under a convex penalty, untied
//                    (DenseLeastSquaresColumns::pairs_over) or centred for one tie group
//                    (DenseCentredColumns): the pair sweeps (sweep_pairs), the same solution to
//                    the tolerance, not the plain sweeps' iterates
// cd/outer_check.cpp
//   dual_value       (the helper of compute_outer_state) LeastSquares without sample weights
//                    or ties: the projected dual point's gradient from g, without a product
//                    with X
//   compute_outer_state  ElasticNet (ElasticNet::for_all_of): the dual point of a check whose
//                    zeros a bound certified, from the columns it read
// cd_path.cpp
//   ScreenedPasses   DenseMatrix under the plain LeastSquares (no ties), the strong rule and a
//                    convex penalty: checks that read only the columns the bound of
//                    newton/loss_checks.hpp leaves in doubt (the same fits to the tolerance:
//                    the strong rule sees 0 at a certified zero)
// newton/zero_test.hpp
//   with_zero_test   ElasticNet (ElasticNet::for_all_of), Penalty::shrink_terms: the Newton
//                    paths' test of a zero coefficient leaving zero, by the same prox
// newton/column_gradient.cpp
//   columns_dot      DenseMatrix, or Standardized over one, with columns over every row: the
//                    screened checks' gradients of runs of 8 or more adjacent columns in one
//                    BLAS product
// newton/scalar_step.cpp
//   read_with_loss   DenseMatrix under a loss tied in one sample (the Cox loss): the settle
//                    test's read of the working columns also gives the loss's stationarity
// The separable path driver (cd_path.cpp) takes the Gram route of gram/gram_columns.cpp
// (GramColumns::make) for dense least squares (see gram/routes.hpp).
#pragma once
