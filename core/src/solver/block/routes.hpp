// Where the block (group) family looks past the DesignMatrix and Datafit interfaces
// (dynamic_cast to a concrete type) for a faster route to the same numbers. Every route falls
// back to member-by-member interface calls when the cast fails, so a new design form or loss
// works without touching these; to give it a fast route too, extend the places below.
//
// block/group_kernel.cpp   GroupKernel: the group gradient and residual update
//   LeastSquares on DenseMatrix (row pieces, one product per group of adjacent columns), on a
//   MultiTaskDesign over a DenseMatrix (a task's block of r per member), on SparseCSC (use_csc);
//   CurvatureModel: the model's own updates
// block/task_columns.cpp   TaskColumns::of: LeastSquares on a MultiTaskDesign over a
//   DenseMatrix, the T gradients of a column from one product (screens and sweeps)
// block/tied_multitask.cpp TiedMultitask: the tied model on a MultiTaskDesign whose inner
//   design is DenseMatrix or SparseCSC, possibly under Standardized and Augmented
// block_path.cpp (the driver)   LeastSquares: the path on the Cholesky factor of X^T X (tall
//   dense data, one response or several; gram/row_reduction.cpp); LeastSquares: the warm start
//   along the path (PathPoint, path/warm_start.hpp), taken only where the residual is affine
//   in beta
// The group step constants and exact steps read the design forms listed in gram/routes.hpp.
#pragma once
