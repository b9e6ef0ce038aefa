// Where the Gram family (every form of X^T W X) looks past the DesignMatrix and Datafit
// interfaces (dynamic_cast to a concrete type). Each route has an interface fallback (or the
// caller keeps its own path when the route declines), so a new design form works without
// touching these; to give it a fast route too, extend the places below.
//
// gram/row_reduction.cpp
//   reduce_task_rows    MultiTaskDesign over a DenseMatrix: the shared inner factor
// gram/gram_columns.cpp
//   GramColumns::make   DenseMatrix in memory (otherwise read in row blocks); taken by
//                       reduce_rows and by the separable path driver (cd_path.cpp)
// gram/group_curvature.cpp
//   exact_group_steps_apply   LeastSquares without sample weights
//   csc_group_gram            SparseCSC, or Standardized over SparseCSC: stored entries
//   multitask_tied_gram, task_group_gram   MultiTaskDesign: one inner Gram for the T tasks
#pragma once
