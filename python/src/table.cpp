// The 97 functions of the module in registration order: name, family and parameter list.
// Parameters with equal name, kind and default are shared constants; a parameter's kind says
// how its argument is converted, its literal is what the text signature shows.
#include "table.hpp"

namespace dunmo::py {
namespace {
namespace param {

// x is the dense design matrix, converted as a two-dimensional float64 array. It is the first
// parameter of every dense row in the least-squares, multitask, logistic, Huber, Poisson, Cox and
// multinomial families. Sparse rows replace it with x_data, x_indices and x_indptr, matrix-file
// rows replace it with path, and chunk rows replace it with chunks.
constexpr Param x{"x", Kind::F64Array2, ""};
// y is the one-dimensional response. Multitask rows use y_tasks instead, which has the same Python
// name "y" but a two-dimensional kind. The two constants therefore differ only in how the argument
// is converted. Cox rows take time and event in its place, and multinomial rows take labels.
constexpr Param y{"y", Kind::F64Array1, ""};
// The Python-facing name is "lambda_" while the constant is named lambda. It has no literal and
// appears in seven rows: the two single-lambda least-squares rows and all five Glasso rows. The
// path rows take lambdas instead.
constexpr Param lambda{"lambda_", Kind::Float, ""};
constexpr Param gamma_pos{"gamma", Kind::Float, ""};
// weights is listed by every row outside the Glasso family, always directly after lambda_min_ratio
// on path rows. The Glasso rows take the two-dimensional edge_weights instead.
constexpr Param weights{"weights", Kind::OptF64Array1, "None"};
constexpr Param max_iter{"max_iter", Kind::Count, "100"};
// In every row that lists tol, it comes right after max_iter. The Glasso rows use their own
// tolerance parameters instead.
constexpr Param tol{"tol", Kind::Float, "1e-6"};
constexpr Param a_pos{"a", Kind::Float, ""};
// gamma is the defaulted MCP parameter used by every MCP path row, dense, sparse, file, chunk,
// grouped or multitask. Its 3.0 literal is what their text signatures show.
constexpr Param gamma{"gamma", Kind::Float, "3.0"};
// lambdas, n_lambdas and lambda_min_ratio appear together and in this order in every path row. The
// single-lambda and Glasso rows have none of the three.
constexpr Param lambdas{"lambdas", Kind::OptF64Array1, "None"};
// n_lambdas is a Count with literal 100, listed in the same rows as lambdas, immediately after it.
constexpr Param n_lambdas{"n_lambdas", Kind::Count, "100"};
// lambda_min_ratio is a Float with literal 1e-3, always the third member of the lambdas group.
constexpr Param lambda_min_ratio{"lambda_min_ratio", Kind::Float, "1e-3"};
// sample_weights appears in exactly nine rows, all dense and none grouped: the MCP, SCAD and
// elastic-net least-squares paths, plus the MCP and SCAD paths of the logistic, Huber and Poisson
// families. It always follows weights.
constexpr Param sample_weights{"sample_weights", Kind::OptF64Array1, "None"};
// screening is converted as text. The escaped quotes make its shown literal a quoted string. It
// appears only in least-squares rows (dense, sparse, file, chunk and multitask), and not in the
// single-lambda or bridge rows.
constexpr Param screening{"screening", Kind::Text, "\"strong\""};
// acceleration has a conversion kind of its own, and its literal is an ellipsis, so the text
// signature shows "..." rather than a concrete value. Every row lists it except the two
// single-lambda rows and the five Glasso rows.
constexpr Param acceleration{"acceleration", Kind::Acceleration, "..."};
// fit_intercept is absent from all fourteen Cox rows, the two single-lambda rows and the Glasso
// rows. Every other row lists it directly before standardize_x.
constexpr Param fit_intercept{"fit_intercept", Kind::Flag, "True"};
// standardize_x is listed by every row that lists acceleration, including the Cox rows, where it
// follows acceleration directly because those rows lack fit_intercept.
constexpr Param standardize_x{"standardize_x", Kind::Flag, "False"};
// a is the defaulted SCAD parameter with literal 3.7, used by every SCAD path row. a_pos covers
// the single-lambda and Glasso SCAD rows.
constexpr Param a{"a", Kind::Float, "3.7"};
// alpha is used by the elastic-net and sparse-group rows. In the sparse-group MCP and SCAD rows it
// comes after gamma or a.
constexpr Param alpha{"alpha", Kind::Float, "0.5"};
// q appears only in the two bridge rows, followed by eps.
constexpr Param q{"q", Kind::Float, "0.5"};
// eps shares its 1e-6 literal with tol and inner_tol but remains a separate Python name. It
// appears only in the two bridge rows.
constexpr Param eps{"eps", Kind::Float, "1e-6"};
constexpr Param max_outer{"max_outer", Kind::Count, "10"};
constexpr Param outer_tol{"outer_tol", Kind::Float, "1e-6"};
// x_data, x_indices and x_indptr carry a compressed sparse matrix. Values are converted as float64
// and the two index arrays as int64. In the least-squares, multitask, logistic, Poisson and Cox
// sparse rows, they are followed by n_rows and n_cols as the first five parameters.
constexpr Param x_data{"x_data", Kind::F64Array1, ""};
// x_indices uses the int64 array kind, the same kind as groups and x_indptr, so integer inputs are
// not converted as float arrays.
constexpr Param x_indices{"x_indices", Kind::I64Array1, ""};
// In the four multinomial sparse rows, n_rows and n_cols precede x_data, x_indices and x_indptr
// instead of following them. A positional call must match the order of its own row.
constexpr Param x_indptr{"x_indptr", Kind::I64Array1, ""};
// n_rows is a required Count. Besides the sparse rows, the four matrix-file rows list it right
// after path. The chunk rows take only n_cols.
constexpr Param n_rows{"n_rows", Kind::Count, ""};
// n_cols is listed by every sparse, matrix-file and chunk row. In the chunk rows it is the second
// parameter.
constexpr Param n_cols{"n_cols", Kind::Count, ""};
// groups is an int64 array and is always positional. It comes right after the response, or after
// event in Cox rows. Each grouped row therefore counts one more positional parameter than its
// ungrouped counterpart, for example 3 against 2 dense, 7 against 6 sparse, and 8 against 7 for
// sparse Cox.
constexpr Param groups{"groups", Kind::I64Array1, ""};
// parallel appears only in least-squares rows that take groups and in the eight multitask rows. No
// logistic, Poisson or Cox grouped row lists it.
constexpr Param parallel{"parallel", Kind::Flag, "False"};
// coord_weights appears only in the sparse-group MCP and SCAD rows, always right after weights.
// The sparse-group lasso rows do not list it.
constexpr Param coord_weights{"coord_weights", Kind::OptF64Array1, "None"};
// y_tasks keeps the Python name "y" but converts as a two-dimensional array. It is used by every
// multitask row, dense or sparse.
constexpr Param y_tasks{"y", Kind::F64Array2, ""};
// delta is a required Float used only by the two Huber rows. In both it sits directly after y and
// before the penalty parameter.
constexpr Param delta{"delta", Kind::Float, ""};
// offset is optional and appears only in the fourteen Poisson rows. In each of them it comes
// immediately before lambdas.
constexpr Param offset{"offset", Kind::OptF64Array1, "None"};
// time and event are used only by Cox rows. They are the second and third parameters in dense rows
// and the sixth and seventh in sparse rows.
constexpr Param time{"time", Kind::F64Array1, ""};
// event uses the float64 array kind, the same as time, rather than an integer or flag kind.
constexpr Param event{"event", Kind::F64Array1, ""};
// ties is converted as text, with a quoted literal like screening. It appears only in Cox rows,
// directly before lambdas.
constexpr Param ties{"ties", Kind::Text, "\"breslow\""};
// labels uses the float64 array kind and appears only in multinomial rows, always followed by
// n_classes.
constexpr Param labels{"labels", Kind::F64Array1, ""};
// n_classes is a required Count and positional in all eight multinomial rows. It is the third
// parameter in dense rows and the seventh in sparse rows.
constexpr Param n_classes{"n_classes", Kind::Count, ""};
// path is a required text parameter and the first parameter of the four matrix-file rows. In each
// of them it is followed by n_rows, n_cols and y, all positional.
constexpr Param path{"path", Kind::Text, ""};
// chunks has its own list kind and is the first parameter of the four chunk rows, which take
// n_cols and y but no n_rows.
constexpr Param chunks{"chunks", Kind::ChunkList, ""};
// sample_cov is the two-dimensional input of the three single Glasso rows. The joint rows take
// sample_covs instead.
constexpr Param sample_cov{"sample_cov", Kind::F64Array2, ""};
// edge_weights is optional and two-dimensional, unlike the one-dimensional weights. All five
// Glasso rows list it, right after the penalty parameter in single rows and before rho in joint
// rows.
constexpr Param edge_weights{"edge_weights", Kind::OptF64Array2, "None"};
// diag_offset, with literal 0.0, appears in all five Glasso rows.
constexpr Param diag_offset{"diag_offset", Kind::Float, "0.0"};
// max_outer_iter, outer_tol_1em4, inner_max_iter and inner_tol form the iteration controls of the
// three single Glasso rows, in that order, and close each of those rows.
constexpr Param max_outer_iter{"max_outer_iter", Kind::Count, "100"};
// outer_tol_1em4 keeps the Python name "outer_tol", so the name given to this constant is not
// visible to callers.
constexpr Param outer_tol_1em4{"outer_tol", Kind::Float, "1e-4"};
// inner_max_iter is a Count with literal 200, used only with the single Glasso rows.
constexpr Param inner_max_iter{"inner_max_iter", Kind::Count, "200"};
// inner_tol has the 1e-6 literal and the last position in the single Glasso rows.
constexpr Param inner_tol{"inner_tol", Kind::Float, "1e-6"};
// sample_covs has a list-of-matrices kind and is the first parameter of the two joint Glasso rows.
constexpr Param sample_covs{"sample_covs", Kind::MatrixList, ""};
// n_samples is converted as a list of floats and is positional in both joint rows, directly after
// sample_covs.
constexpr Param n_samples{"n_samples", Kind::FloatList, ""};
// rho, with literal 1.0, appears only in the joint rows, between edge_weights and diag_offset.
constexpr Param rho{"rho", Kind::Float, "1.0"};
// max_iter_200 reuses the Python name "max_iter" and is followed by primal_tol and dual_tol in
// both joint rows.
constexpr Param max_iter_200{"max_iter", Kind::Count, "200"};
// primal_tol and dual_tol each have literal 1e-5 and close both joint Glasso rows, primal first.
constexpr Param primal_tol{"primal_tol", Kind::Float, "1e-5"};
// dual_tol is the last parameter of both joint rows.
constexpr Param dual_tol{"dual_tol", Kind::Float, "1e-5"};
}  // namespace param

// Builds one table row. params is taken by value, so each braced list in the table becomes a fresh
// vector that is moved into the Signature rather than copied a second time. In every row the first
// n_positional entries of params carry an empty literal.
FunctionRow row(std::string_view name, Family family, std::size_t n_positional,
                std::vector<Param> params) {
    // FunctionRow is an aggregate whose members are family and then signature, so the braced
    // values must stay in that order.
    return {family, Signature{name, n_positional, std::move(params)}};
}

}  // namespace

// Builds the table once, on the first call, as a function-local static. Later calls return the
// same const reference, which stays valid until program exit. Row order here is the registration
// order, and each row's parameter order is the order its Signature holds.
const std::vector<FunctionRow>& function_table() {
    using namespace param;
    // clang-format off
    static const std::vector<FunctionRow> table = {
        row("solve_mcp_ls", Family::LsDense, 4,
            {x, y, lambda, gamma_pos, weights, max_iter, tol}),
        row("solve_scad_ls", Family::LsDense, 4,
            {x, y, lambda, a_pos, weights, max_iter, tol}),
        row("solve_mcp_ls_path", Family::LsDense, 2,
            {x, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_scad_ls_path", Family::LsDense, 2,
            {x, y, a, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_elastic_net_ls_path", Family::LsDense, 2,
            {x, y, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_bridge_ls_path", Family::LsDense, 2,
            {x, y, q, eps, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_bridge_ls_path_sparse", Family::LsSparse, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, q, eps, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_group_lasso_ls_path", Family::LsDense, 3,
            {x, y, groups, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_group_elastic_net_ls_path", Family::LsDense, 3,
            {x, y, groups, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_group_mcp_ls_path", Family::LsDense, 3,
            {x, y, groups, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_group_scad_ls_path", Family::LsDense, 3,
            {x, y, groups, a, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_sparse_group_lasso_ls_path", Family::LsDense, 3,
            {x, y, groups, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_sparse_group_mcp_ls_path", Family::LsDense, 3,
            {x, y, groups, gamma, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_sparse_group_scad_ls_path", Family::LsDense, 3,
            {x, y, groups, a, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multitask_lasso_ls_path", Family::Multitask, 2,
            {x, y_tasks, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_multitask_mcp_ls_path", Family::Multitask, 2,
            {x, y_tasks, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multitask_scad_ls_path", Family::Multitask, 2,
            {x, y_tasks, a, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multitask_elastic_net_ls_path", Family::Multitask, 2,
            {x, y_tasks, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_logistic_mcp_path", Family::Logistic, 2,
            {x, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_scad_path", Family::Logistic, 2,
            {x, y, a, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_huber_mcp_path", Family::Huber, 2,
            {x, y, delta, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_huber_scad_path", Family::Huber, 2,
            {x, y, delta, a, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_group_lasso_path", Family::Logistic, 3,
            {x, y, groups, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_group_mcp_path", Family::Logistic, 3,
            {x, y, groups, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_sparse_group_lasso_path", Family::Logistic, 3,
            {x, y, groups, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_sparse_group_mcp_path", Family::Logistic, 3,
            {x, y, groups, gamma, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_sparse_group_scad_path", Family::Logistic, 3,
            {x, y, groups, a, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_mcp_path", Family::Poisson, 2,
            {x, y, gamma, offset, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_scad_path", Family::Poisson, 2,
            {x, y, a, offset, lambdas, n_lambdas, lambda_min_ratio, weights, sample_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_group_lasso_path", Family::Poisson, 3,
            {x, y, groups, offset, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_group_mcp_path", Family::Poisson, 3,
            {x, y, groups, gamma, offset, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_sparse_group_lasso_path", Family::Poisson, 3,
            {x, y, groups, alpha, offset, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_sparse_group_mcp_path", Family::Poisson, 3,
            {x, y, groups, gamma, alpha, offset, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_sparse_group_scad_path", Family::Poisson, 3,
            {x, y, groups, a, alpha, offset, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_cox_mcp_path", Family::Cox, 3,
            {x, time, event, gamma, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_scad_path", Family::Cox, 3,
            {x, time, event, a, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_group_lasso_path", Family::Cox, 4,
            {x, time, event, groups, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_group_mcp_path", Family::Cox, 4,
            {x, time, event, groups, gamma, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_sparse_group_lasso_path", Family::Cox, 4,
            {x, time, event, groups, alpha, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_sparse_group_mcp_path", Family::Cox, 4,
            {x, time, event, groups, gamma, alpha, ties, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_sparse_group_scad_path", Family::Cox, 4,
            {x, time, event, groups, a, alpha, ties, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_mcp_ls_path_sparse", Family::LsSparse, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_scad_ls_path_sparse", Family::LsSparse, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, a, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_elastic_net_ls_path_sparse", Family::LsSparse, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_group_lasso_ls_path_sparse", Family::LsSparse, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_group_elastic_net_ls_path_sparse", Family::LsSparse, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_group_mcp_ls_path_sparse", Family::LsSparse, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_group_scad_ls_path_sparse", Family::LsSparse, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, a, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_sparse_group_lasso_ls_path_sparse", Family::LsSparse, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_sparse_group_mcp_ls_path_sparse", Family::LsSparse, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, gamma, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_sparse_group_scad_ls_path_sparse", Family::LsSparse, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, a, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multinomial_lasso_path", Family::Multinomial, 3,
            {x, labels, n_classes, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multinomial_mcp_path", Family::Multinomial, 3,
            {x, labels, n_classes, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multinomial_scad_path", Family::Multinomial, 3,
            {x, labels, n_classes, a, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multinomial_elastic_net_path", Family::Multinomial, 3,
            {x, labels, n_classes, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multinomial_lasso_path_sparse", Family::Multinomial, 7,
            {n_rows, n_cols, x_data, x_indices, x_indptr, labels, n_classes, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multinomial_mcp_path_sparse", Family::Multinomial, 7,
            {n_rows, n_cols, x_data, x_indices, x_indptr, labels, n_classes, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multinomial_scad_path_sparse", Family::Multinomial, 7,
            {n_rows, n_cols, x_data, x_indices, x_indptr, labels, n_classes, a, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multinomial_elastic_net_path_sparse", Family::Multinomial, 7,
            {n_rows, n_cols, x_data, x_indices, x_indptr, labels, n_classes, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multitask_lasso_ls_path_sparse", Family::Multitask, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y_tasks, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_multitask_mcp_ls_path_sparse", Family::Multitask, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y_tasks, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multitask_scad_ls_path_sparse", Family::Multitask, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y_tasks, a, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_multitask_elastic_net_ls_path_sparse", Family::Multitask, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y_tasks, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, parallel, fit_intercept, standardize_x}),
        row("solve_logistic_mcp_path_sparse", Family::Logistic, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_scad_path_sparse", Family::Logistic, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, a, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_group_lasso_path_sparse", Family::Logistic, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_group_mcp_path_sparse", Family::Logistic, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_sparse_group_lasso_path_sparse", Family::Logistic, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_sparse_group_mcp_path_sparse", Family::Logistic, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, gamma, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_sparse_group_scad_path_sparse", Family::Logistic, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, a, alpha, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_mcp_path_sparse", Family::Poisson, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, gamma, offset, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_scad_path_sparse", Family::Poisson, 6,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, a, offset, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_group_lasso_path_sparse", Family::Poisson, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, offset, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_group_mcp_path_sparse", Family::Poisson, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, gamma, offset, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_sparse_group_lasso_path_sparse", Family::Poisson, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, alpha, offset, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_sparse_group_mcp_path_sparse", Family::Poisson, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, gamma, alpha, offset, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_poisson_sparse_group_scad_path_sparse", Family::Poisson, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, y, groups, a, alpha, offset, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_cox_mcp_path_sparse", Family::Cox, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, time, event, gamma, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_scad_path_sparse", Family::Cox, 7,
            {x_data, x_indices, x_indptr, n_rows, n_cols, time, event, a, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_group_lasso_path_sparse", Family::Cox, 8,
            {x_data, x_indices, x_indptr, n_rows, n_cols, time, event, groups, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_group_mcp_path_sparse", Family::Cox, 8,
            {x_data, x_indices, x_indptr, n_rows, n_cols, time, event, groups, gamma, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_sparse_group_lasso_path_sparse", Family::Cox, 8,
            {x_data, x_indices, x_indptr, n_rows, n_cols, time, event, groups, alpha, ties, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_sparse_group_mcp_path_sparse", Family::Cox, 8,
            {x_data, x_indices, x_indptr, n_rows, n_cols, time, event, groups, gamma, alpha, ties, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_cox_sparse_group_scad_path_sparse", Family::Cox, 8,
            {x_data, x_indices, x_indptr, n_rows, n_cols, time, event, groups, a, alpha, ties, lambdas, n_lambdas, lambda_min_ratio, weights, coord_weights, max_iter, tol, acceleration, standardize_x, max_outer, outer_tol}),
        row("solve_mcp_ls_path_mmap", Family::LsFile, 4,
            {path, n_rows, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_logistic_mcp_path_mmap", Family::Logistic, 4,
            {path, n_rows, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_mcp_ls_path_mmap_f32", Family::LsFile, 4,
            {path, n_rows, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_logistic_mcp_path_mmap_f32", Family::Logistic, 4,
            {path, n_rows, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_mcp_ls_path_chunked", Family::LsFile, 3,
            {chunks, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_mcp_ls_path_chunked_f32", Family::LsFile, 3,
            {chunks, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, screening, acceleration, fit_intercept, standardize_x}),
        row("solve_logistic_mcp_path_chunked", Family::Logistic, 3,
            {chunks, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_logistic_mcp_path_chunked_f32", Family::Logistic, 3,
            {chunks, n_cols, y, gamma, lambdas, n_lambdas, lambda_min_ratio, weights, max_iter, tol, acceleration, fit_intercept, standardize_x, max_outer, outer_tol}),
        row("solve_glasso_lasso", Family::Glasso, 2,
            {sample_cov, lambda, edge_weights, diag_offset, max_outer_iter, outer_tol_1em4, inner_max_iter, inner_tol}),
        row("solve_glasso_mcp", Family::Glasso, 3,
            {sample_cov, lambda, gamma_pos, edge_weights, diag_offset, max_outer_iter, outer_tol_1em4, inner_max_iter, inner_tol}),
        row("solve_glasso_scad", Family::Glasso, 3,
            {sample_cov, lambda, a_pos, edge_weights, diag_offset, max_outer_iter, outer_tol_1em4, inner_max_iter, inner_tol}),
        row("solve_joint_glasso_lasso", Family::Glasso, 3,
            {sample_covs, n_samples, lambda, edge_weights, rho, diag_offset, max_iter_200, primal_tol, dual_tol}),
        row("solve_joint_glasso_mcp", Family::Glasso, 4,
            {sample_covs, n_samples, lambda, gamma_pos, edge_weights, rho, diag_offset, max_iter_200, primal_tol, dual_tol}),
    };
    // clang-format on
    return table;
}

}  // namespace dunmo::py
