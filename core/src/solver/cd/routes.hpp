// Where the scalar coordinate-descent family looks past the DesignMatrix and Datafit
// interfaces (dynamic_cast to a concrete type) for a faster route to the same numbers. Every
// route falls back to the interface calls when the cast fails, so a new design form or loss
// works without touching these; to give it a fast route too, extend the places below.
//
// cd/column_routes.hpp (the column access of the sweeps)
//   dense_columns    LeastSquares on DenseMatrix or GramDesign: contiguous columns read directly
//   sparse_parts     LeastSquares on SparseCSC, or Standardized over SparseCSC: stored entries,
//                    the adapter's column scales applied as it applies them
//   with_columns     LeastSquares with one tie group (the Cox model): the centred dense and CSC
//                    forms of centred_columns.hpp; CurvatureModel: the model's own updates
// cd/coordinate_descent.cpp
//   iterate          LeastSquares: the bound on the working set's KKT residual (kkt_bound)
// cd/outer_check.cpp
//   compute_outer_state   LeastSquares: the dual point of the outer check and its gap
// The separable path driver (cd_path.cpp) takes the Gram route of gram/row_reduction.cpp for
// dense least squares (see gram/routes.hpp).
#pragma once
