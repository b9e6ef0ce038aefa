// The generalized-linear path functions: one body for every response (logistic, Poisson with an
// offset, Cox with Breslow or Efron ties, Huber with its threshold), design intake (dense, CSC,
// matrix file, chunk list) and penalty (MCP, SCAD, group lasso, group MCP, sparse-group lasso,
// sparse-group MCP and SCAD). A function is a form: its response, intake, penalty and its own
// order of checks, run by one check pipeline; then the intercept-column design (the Cox model
// has no intercept), the loss and one proximal-Newton path solver (scalar, convex block or
// re-weighted block), and the path result with the proximal-Newton keys.
// A new response is a case of Response: its value check in run_check (YValues), its loss in
// make_loss, and its forms' check orders (an offset intake or a response without intercept
// adds a Check and an Inputs field, not a body).
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dunmo/datafit/binomial.hpp"
#include "dunmo/datafit/cox.hpp"
#include "dunmo/datafit/huber.hpp"
#include "dunmo/solver/newton_path.hpp"
#include "dunmo/solver/block_newton_path.hpp"
#include "entries/families.hpp"
#include "lib/cox_intake.hpp"
#include "lib/design_args.hpp"
#include "lib/intake.hpp"
#include "lib/path_results.hpp"
#include "lib/penalties.hpp"
#include "lib/poisson_datafit.hpp"
#include "lib/responses.hpp"
#include "lib/solver_args.hpp"

namespace dunmo::py {
namespace {

enum class Response { Logistic, Poisson, Cox, Huber };
// Dense and Csc are read from arrays. The other four are file-backed, and two of those are
// chunked.
enum class Intake { Dense, Csc, Mmap, MmapF32, Chunked, ChunkedF32 };
enum class GlmPenalty {
    Mcp,
    Scad,
    GroupLasso,
    SparseGroupLasso,
    GroupMcp,
    SparseGroupMcp,
    SparseGroupScad
};

// The checks of a form, each at its place in the form's order.
enum class Check {
    HuberDelta,      // the Huber threshold, before anything is copied
    ScadShape,       // "a" > 2 (sparse-group SCAD)
    Offset,          // the Poisson offset: length n, finite values
    Ties,            // the Cox tie rule
    CoordWeights,    // coord_weights length p
    // For a dense form this check does nothing, because none of its branches match.
    OpenDesign,      // read the CSC arrays / open the matrix file or the chunks
    // Uses in.n, which a chunked form only learns from OpenDesign; that is why the chunked order
    // opens first.
    YLength,         // y length n (Cox: time, then event)
    YValues,         // the response's values (binary labels, counts, Cox outcomes, finite y)
    SampleWeights,   // sample_weights length n, then their values
    FeatureWeights,  // weights length p
    // GroupWeights dereferences the groups built here, so every order must place Groups before
    // GroupWeights.
    Groups,          // groups length p, then the labels
    GroupWeights,    // weights length G
};

struct Form {
    Response response;
    Intake intake;
    GlmPenalty penalty;
    // Points at one of the static check arrays below, so a Form can be constexpr.
    std::span<const Check> checks;
};

// The chunked intakes count as files too, so OpenDesign must test is_chunked before is_file.
bool is_file(Intake i) { return i != Intake::Dense && i != Intake::Csc; }
bool is_chunked(Intake i) { return i == Intake::Chunked || i == Intake::ChunkedF32; }
Precision precision(Intake i) {
    return i == Intake::MmapF32 || i == Intake::ChunkedF32 ? Precision::F32 : Precision::F64;
}

// What the checks read and keep, in the form's order.
struct Inputs {
    // Set by sizes(). A chunked form keeps n at 0 until its chunks are open.
    std::size_t n = 0, p = 0;
    Vector y;  // Cox: the times
    Vector event;
    datafit::CoxTies ties = datafit::CoxTies::Breslow;
    PoissonLogBuilder poisson;
    double delta = 0.0;  // Huber threshold
    // weights holds per-feature weights for the scalar forms and per-group weights for the group
    // forms. Only one of the two checks runs in any form.
    std::optional<Vector> sample_weights, weights, coord_weights;
    std::vector<std::int64_t> labels;
    std::optional<Groups> label_groups;
    std::optional<design::SparseCSC> csc;
    // The opened file or chunk design. make_design moves it into the intercept design.
    design::DesignPtr file_design;
};

// The name the length messages give n: the dense functions' rows are samples.
std::string_view rows_name(Intake i) { return i == Intake::Dense ? "n_samples" : "n_rows"; }

// Each case reads and validates one argument and throws at the first failure. The form's order
// therefore decides which message a caller sees when several arguments are wrong.
void run_check(Check c, const Args& args, const Form& form, Inputs& in) {
    switch (c) {
        case Check::HuberDelta:
            in.delta = args.real("delta");
            check_huber_delta(in.delta);
            return;
        case Check::ScadShape: check_scad_a(args.real("a")); return;
        case Check::Offset:
            // Builds the Poisson log-link helper from the optional offset, checked against in.n.
            in.poisson = poisson_glm_factory(args.opt_array1("offset"), in.n);
            return;
        case Check::Ties: in.ties = parse_cox_ties(args.text("ties")); return;
        case Check::CoordWeights:
            in.coord_weights = read_opt_vector(args, "coord_weights", in.p, "n_features");
            return;
        case Check::OpenDesign:
            // CSC keeps the n taken from n_rows in sizes(); only the chunked intake resets n here.
            if (form.intake == Intake::Csc) {
                in.csc = read_csc(args);
            } else if (is_chunked(form.intake)) {
                in.file_design = open_chunked(args, precision(form.intake));
                in.n = in.file_design->n_samples();
            } else if (is_file(form.intake)) {
                in.file_design = open_mmap(args, precision(form.intake));
            }
            return;
        case Check::YLength:
            // Time is read before event, both with length n, so a wrong time length is reported
            // first.
            if (form.response == Response::Cox) {
                in.y = read_vector(args, "time", in.n, rows_name(form.intake));
                in.event = read_vector(args, "event", in.n, rows_name(form.intake));
            } else {
                in.y = read_vector(args, "y", in.n, rows_name(form.intake));
            }
            return;
        case Check::YValues:
            // Reads in.y, so YLength must come earlier; every order below places it earlier.
            switch (form.response) {
                case Response::Logistic: check_binary_labels(in.y); return;
                case Response::Poisson: check_counts(in.y); return;
                case Response::Cox: validate_cox_outcomes(in.y, in.event); return;
                case Response::Huber: check_finite_response(in.y); return;
            }
            // Not reached for a valid Response, since the inner switch returns in each case.
            return;
        case Check::SampleWeights:
            in.sample_weights = read_opt_vector(args, "sample_weights", in.n, "n_samples");
            // Value checks run only when weights are given.
            if (in.sample_weights) check_sample_weights(*in.sample_weights);
            return;
        case Check::FeatureWeights:
            in.weights = read_opt_vector(args, "weights", in.p, "n_features");
            return;
        case Check::Groups:
            // The labels are read first, then checked against p, then grouped. A wrong length is
            // reported before any label is used.
            in.labels = read_labels(args);
            check_length("groups", in.labels.size(), "n_features", in.p);
            in.label_groups = groups_from_labels(in.labels);
            return;
        case Check::GroupWeights:
            in.weights = read_opt_vector(args, "weights", in.label_groups->n_groups(), "n_groups");
            return;
    }
}

// n and p before any check: the chunked forms learn n when their chunks are open.
Inputs sizes(const Args& args, Intake intake) {
    Inputs in;
    if (intake == Intake::Dense) {
        // Reads x only for its shape here; make_design reads it again.
        const MatrixView x = args.array2("x");
        in.n = x.rows;
        in.p = x.cols;
    } else {
        // Chunked forms leave n at 0 here; OpenDesign fills it in.
        if (!is_chunked(intake)) in.n = args.count("n_rows");
        in.p = args.count("n_cols");
    }
    return in;
}

// Moves y, event and the weights out of in, so in must not be read for them afterwards.
std::unique_ptr<const datafit::GlmDatafit> make_loss(Response response, Inputs& in) {
    switch (response) {
        case Response::Logistic:
            // Only orders containing SampleWeights can fill this. The CSC, file and group forms
            // always take the unweighted constructor.
            if (in.sample_weights)
                return std::make_unique<datafit::BinomialLogit>(std::move(in.y),
                                                                std::move(*in.sample_weights));
            return std::make_unique<datafit::BinomialLogit>(std::move(in.y));
        case Response::Poisson:
            return make_poisson_log_with_sample_weights(std::move(in.poisson), std::move(in.y),
                                                        std::move(in.sample_weights));
        case Response::Cox:
            // The Cox loss takes no sample weights, and no Cox order reads them.
            return std::make_unique<datafit::CoxPH>(std::move(in.y), std::move(in.event), in.ties);
        case Response::Huber:
            if (in.sample_weights)
                return std::make_unique<datafit::Huber>(std::move(in.y), in.delta,
                                                        std::move(*in.sample_weights));
            return std::make_unique<datafit::Huber>(std::move(in.y), in.delta);
    }
    DUNMO_CHECK(false, "unknown response");
    return nullptr;
}

// Must run after the checks, because it moves in.csc and in.file_design, which OpenDesign fills.
InterceptDesign make_design(const Args& args, const Form& form, Inputs& in, bool fit_intercept,
                            bool standardize_x) {
    const Intake intake = form.intake;
    // (Cox: no intercept, and the loss ignores the columns' means; the dense and CSC intakes
    // are the only ones)
    if (form.response == Response::Cox) {
        // Every Cox form is dense or CSC, so *in.csc is set whenever the second branch runs.
        if (intake == Intake::Dense) return shift_free_design(args.array2("x"), standardize_x);
        return shift_free_design(std::move(*in.csc), standardize_x);
    }
    // (beside the intercept a column far from zero, a year or an age in days, is fitted centred:
    // the dense copy in place, CSC and files through the Centred adapter, the intercept mapped
    // back after)
    if (intake == Intake::Dense)
        return intercept_design(args.array2("x"), fit_intercept, standardize_x);
    if (intake == Intake::Csc)
        return intercept_design(std::move(*in.csc), fit_intercept, standardize_x);
    // The remaining intakes are the four file-backed ones, each opened by OpenDesign.
    return intercept_design(std::move(in.file_design), fit_intercept, standardize_x);
}

bool is_scalar(GlmPenalty p) { return p == GlmPenalty::Mcp || p == GlmPenalty::Scad; }
bool is_convex_group(GlmPenalty p) {
    return p == GlmPenalty::GroupLasso || p == GlmPenalty::SparseGroupLasso;
}
// The re-weighted kind of a nonconvex group penalty; any other penalty is refused (never
// fitted as another kind).
ReweightKind reweight_kind(GlmPenalty p) {
    switch (p) {
        case GlmPenalty::GroupMcp: return ReweightKind::GroupMcp;
        case GlmPenalty::SparseGroupMcp: return ReweightKind::SparseGroupMcp;
        case GlmPenalty::SparseGroupScad: return ReweightKind::SparseGroupScad;
        case GlmPenalty::Mcp:
        case GlmPenalty::Scad:
        case GlmPenalty::GroupLasso:
        case GlmPenalty::SparseGroupLasso: break;
    }
    // Reached only for the four kinds that break out of the switch.
    DUNMO_CHECK(false, "not a re-weighted group penalty: {}", static_cast<int>(p));
    return ReweightKind::GroupMcp;
}
// The separable form of a scalar penalty; any other penalty is refused.
ScalarPenalty scalar_form(GlmPenalty p) {
    switch (p) {
        case GlmPenalty::Mcp: return ScalarPenalty::Mcp;
        case GlmPenalty::Scad: return ScalarPenalty::Scad;
        case GlmPenalty::GroupLasso:
        case GlmPenalty::SparseGroupLasso:
        case GlmPenalty::GroupMcp:
        case GlmPenalty::SparseGroupMcp:
        case GlmPenalty::SparseGroupScad: break;
    }
    DUNMO_CHECK(false, "not a scalar GLM penalty: {}", static_cast<int>(p));
    return ScalarPenalty::Mcp;
}

// ---- the three fitters --------------------------------------------------------------------

solver::NewtonPathResult fit_scalar(const Args& args, GlmPenalty kind,
                                    const design::DesignMatrix& X, const datafit::GlmDatafit& loss,
                                    const Inputs& in, const InterceptDesign& data,
                                    bool fit_intercept, GlmPathOptions opt) {
    // Only MCP and SCAD pass. The shape argument's name is taken from the form.
    const ScalarPenalty form = scalar_form(kind);
    Vector w = penalty_weights(in.weights, in.p, fit_intercept, data.scales);
    // Runs the scalar proximal-Newton path with strong screening, passing the unit-scale column
    // means of the design.
    return solver::solve_newton_path(
        X, loss, scalar_penalty(form, std::move(w), args.real(shape_name(form))), opt.n_lambdas,
        std::move(opt.lambdas), opt.cd, opt.lambda_min_ratio, opt.outer_tol, opt.max_outer,
        solver::ScreeningRule::Strong, nullptr, design_unit_means(data.means, data.scales));
}

solver::NewtonPathResult fit_convex_block(const Args& args, GlmPenalty kind,
                                          const design::DesignMatrix& X,
                                          const datafit::GlmDatafit& loss, Inputs& in,
                                          const InterceptDesign& data, bool fit_intercept,
                                          GlmPathOptions opt) {
    // Read before the next line moves label_groups away.
    const std::size_t n_groups = in.label_groups->n_groups();
    const Groups groups = intercept_groups(in.labels, std::move(*in.label_groups), fit_intercept);
    const bool sgl = kind == GlmPenalty::SparseGroupLasso;
    // Plain group lasso never reads alpha and uses 1.0.
    const double alpha = sgl ? args.real("alpha") : 1.0;
    Vector gw = penalty_weights(in.weights, n_groups, fit_intercept);
    // an alpha outside [0, 1] is reported at the first Newton step (never without one):
    // lambda_max then comes from the group-lasso test
    std::optional<penalty::GroupPenaltyBuilder> lmax_builder;
    // The negated test also catches NaN. For example, alpha = 1.5 or NaN builds the separate
    // group-lasso builder, while alpha = 0.3 leaves it empty.
    if (sgl && !(alpha >= 0.0 && alpha <= 1.0))
        lmax_builder =
            convex_group_penalty(ConvexGroupPenalty::GroupLasso, gw, 1.0, groups, fit_intercept);
    const penalty::GroupPenaltyBuilder builder = convex_group_penalty(
        sgl ? ConvexGroupPenalty::SparseGroupLasso : ConvexGroupPenalty::GroupLasso, std::move(gw),
        alpha, groups, fit_intercept);
    // Passes the lambda_max builder only when one was made, and nullptr otherwise.
    return solver::solve_block_newton_path(
        X, loss, builder, groups, opt.n_lambdas, std::move(opt.lambdas), opt.lambda_min_ratio,
        opt.outer_tol, opt.cd, opt.max_outer, lmax_builder ? &*lmax_builder : nullptr,
        solver::ScreeningRule::Strong, design_unit_means(data.means, data.scales));
}

solver::NewtonPathResult fit_reweighted_block(const Args& args, GlmPenalty kind,
                                              const design::DesignMatrix& X,
                                              const datafit::GlmDatafit& loss, Inputs& in,
                                              const InterceptDesign& data, bool fit_intercept,
                                              GlmPathOptions opt) {
    const ReweightKind rk = reweight_kind(kind);
    const bool sparse_group = is_sparse_group(rk);
    // Read before label_groups is moved on the next line, as in fit_convex_block.
    const std::size_t n_groups = in.label_groups->n_groups();
    const Groups groups = intercept_groups(in.labels, std::move(*in.label_groups), fit_intercept);
    // Coordinate weights and alpha are read only for the sparse-group kinds; plain group MCP uses
    // an empty vector and 0.5.
    const penalty::ReweightParams params{
        .kind = rk,
        .group_weights = penalty_weights(in.weights, n_groups, fit_intercept),
        .coord_weights =
            sparse_group ? penalty_weights(in.coord_weights, in.p, fit_intercept) : Vector{},
        .shape = args.real(shape_name(rk)),
        .alpha = sparse_group ? args.real("alpha") : 0.5,
    };
    // The group weights are passed both on their own and inside params.
    return solver::solve_block_newton_path(
        X, loss, params.group_weights, params, groups, opt.n_lambdas, std::move(opt.lambdas),
        opt.lambda_min_ratio, opt.outer_tol, opt.cd, opt.max_outer, solver::ScreeningRule::Strong,
        design_unit_means(data.means, data.scales));
}

// ---- the body -----------------------------------------------------------------------------

Ref glm_path(const Args& args, const Form& form) {
    // Cox never fits an intercept, and the short-circuit means its fit_intercept flag is not even
    // read.
    const bool fit_intercept = form.response != Response::Cox && args.flag("fit_intercept");
    const bool standardize_x = args.flag("standardize_x");
    Inputs in = sizes(args, form.intake);
    // The checks run in the form's order. The first one that throws ends the call before any
    // design is built or copied.
    for (Check c : form.checks) run_check(c, args, form, in);

    InterceptDesign data = make_design(args, form, in, fit_intercept, standardize_x);
    // Built after make_design. The two steps move disjoint fields of in.
    const std::unique_ptr<const datafit::GlmDatafit> loss = make_loss(form.response, in);
    GlmPathOptions opt = glm_options(args);
    // A reference into data.design, which must outlive the solver call.
    const design::DesignMatrix& X = *data.design;
    solver::NewtonPathResult fit;
    // Dispatches on the penalty: scalar, then convex group, then everything else to the
    // re-weighted block fitter, which refuses non-group kinds.
    if (is_scalar(form.penalty))
        fit = fit_scalar(args, form.penalty, X, *loss, in, data, fit_intercept, std::move(opt));
    else if (is_convex_group(form.penalty))
        fit =
            fit_convex_block(args, form.penalty, X, *loss, in, data, fit_intercept, std::move(opt));
    else
        fit = fit_reweighted_block(args, form.penalty, X, *loss, in, data, fit_intercept,
                                   std::move(opt));
    // X dangles after this line and is not used again.
    data.design.reset();  // unmap a file-backed design before building the result
    return intercept_column_result(std::move(fit), fit_intercept, data.scales, data.means);
}

// ---- the forms, each with its order of checks ---------------------------------------------

using enum Check;
// Dense forms open nothing, so they have no OpenDesign. Sample weights are read only by dense
// forms.
constexpr Check kDenseScalar[] = {YLength, YValues, SampleWeights, FeatureWeights};
// CSC opens its arrays last, after the response and feature weights are checked.
constexpr Check kCscScalar[] = {YLength, YValues, FeatureWeights, OpenDesign};
constexpr Check kHuber[] = {HuberDelta, YLength, YValues, SampleWeights, FeatureWeights};
// Memory-mapped forms check the feature-weight length before the response values.
constexpr Check kMmap[] = {YLength, FeatureWeights, YValues, OpenDesign};
// Opens first, because n comes from the chunks and YLength needs it.
constexpr Check kChunked[] = {OpenDesign, YLength, FeatureWeights, YValues};
// Shared by the dense and CSC group forms; for dense, OpenDesign does nothing.
constexpr Check kGroup[] = {YLength, YValues, Groups, GroupWeights, OpenDesign};
// The coordinate weights come before everything else, since their length p is known from sizes().
constexpr Check kSparseGroupNonconvex[] = {CoordWeights, YLength,      YValues,
                                           Groups,       GroupWeights, OpenDesign};
// The SCAD shape is checked first, before any array is read.
constexpr Check kSparseGroupScad[] = {ScadShape, CoordWeights, YLength,   YValues,
                                      Groups,    GroupWeights, OpenDesign};

// Poisson: the offset intake comes first (after the sparse-group SCAD shape).
constexpr Check kPoissonDenseScalar[] = {Offset, YLength, YValues, SampleWeights, FeatureWeights};
// The offset comes before y, so a bad offset is reported even when y is also wrong.
constexpr Check kPoissonCscScalar[] = {Offset, YLength, YValues, FeatureWeights, OpenDesign};
constexpr Check kPoissonGroup[] = {Offset, YLength, YValues, Groups, GroupWeights, OpenDesign};
constexpr Check kPoissonSparseGroupNonconvex[] = {Offset, CoordWeights, YLength,   YValues,
                                                  Groups, GroupWeights, OpenDesign};
constexpr Check kPoissonSparseGroupScad[] = {ScadShape, Offset, CoordWeights, YLength,
                                             YValues,   Groups, GroupWeights, OpenDesign};
// Cox: the tie rule comes first (after the sparse-group coordinate weights and SCAD shape).
constexpr Check kCoxScalar[] = {Ties, YLength, YValues, FeatureWeights, OpenDesign};
constexpr Check kCoxGroup[] = {Ties, YLength, YValues, Groups, GroupWeights, OpenDesign};
constexpr Check kCoxSparseGroupNonconvex[] = {CoordWeights, Ties,         YLength,   YValues,
                                              Groups,       GroupWeights, OpenDesign};
constexpr Check kCoxSparseGroupScad[] = {ScadShape, CoordWeights, Ties,         YLength,
                                         YValues,   Groups,       GroupWeights, OpenDesign};

// Each Form gives a distinct instantiation and so a distinct function pointer. The Form must have
// static storage to serve as a template argument.
template <const Form& F>
Ref body(const Args& args) {
    return glm_path(args, F);
}

constexpr Response kLogit = Response::Logistic;
// Huber forms are dense only, and they check delta before anything else.
constexpr Form kHuberMcp{Response::Huber, Intake::Dense, GlmPenalty::Mcp, kHuber};
constexpr Form kHuberScad{Response::Huber, Intake::Dense, GlmPenalty::Scad, kHuber};
constexpr Form kLogisticMcp{kLogit, Intake::Dense, GlmPenalty::Mcp, kDenseScalar};
constexpr Form kLogisticScad{kLogit, Intake::Dense, GlmPenalty::Scad, kDenseScalar};
constexpr Form kLogisticMcpCsc{kLogit, Intake::Csc, GlmPenalty::Mcp, kCscScalar};
constexpr Form kLogisticScadCsc{kLogit, Intake::Csc, GlmPenalty::Scad, kCscScalar};
// The file and chunked intakes exist only for logistic MCP.
constexpr Form kLogisticMcpMmap{kLogit, Intake::Mmap, GlmPenalty::Mcp, kMmap};
constexpr Form kLogisticMcpMmapF32{kLogit, Intake::MmapF32, GlmPenalty::Mcp, kMmap};
constexpr Form kLogisticMcpChunked{kLogit, Intake::Chunked, GlmPenalty::Mcp, kChunked};
constexpr Form kLogisticMcpChunkedF32{kLogit, Intake::ChunkedF32, GlmPenalty::Mcp, kChunked};
constexpr Form kLogisticGl{kLogit, Intake::Dense, GlmPenalty::GroupLasso, kGroup};
constexpr Form kLogisticGlCsc{kLogit, Intake::Csc, GlmPenalty::GroupLasso, kGroup};
constexpr Form kLogisticGmcp{kLogit, Intake::Dense, GlmPenalty::GroupMcp, kGroup};
constexpr Form kLogisticGmcpCsc{kLogit, Intake::Csc, GlmPenalty::GroupMcp, kGroup};
constexpr Form kLogisticSgl{kLogit, Intake::Dense, GlmPenalty::SparseGroupLasso, kGroup};
constexpr Form kLogisticSglCsc{kLogit, Intake::Csc, GlmPenalty::SparseGroupLasso, kGroup};
constexpr Form kLogisticSgMcp{kLogit, Intake::Dense, GlmPenalty::SparseGroupMcp,
                              kSparseGroupNonconvex};
constexpr Form kLogisticSgMcpCsc{kLogit, Intake::Csc, GlmPenalty::SparseGroupMcp,
                                 kSparseGroupNonconvex};
constexpr Form kLogisticSgScad{kLogit, Intake::Dense, GlmPenalty::SparseGroupScad,
                               kSparseGroupScad};
constexpr Form kLogisticSgScadCsc{kLogit, Intake::Csc, GlmPenalty::SparseGroupScad,
                                  kSparseGroupScad};

// Poisson forms use the offset-first orders, and the sparse-group lasso shares the plain group
// order.
constexpr Response kPois = Response::Poisson;
constexpr Form kPoissonMcp{kPois, Intake::Dense, GlmPenalty::Mcp, kPoissonDenseScalar};
constexpr Form kPoissonMcpCsc{kPois, Intake::Csc, GlmPenalty::Mcp, kPoissonCscScalar};
constexpr Form kPoissonScad{kPois, Intake::Dense, GlmPenalty::Scad, kPoissonDenseScalar};
constexpr Form kPoissonScadCsc{kPois, Intake::Csc, GlmPenalty::Scad, kPoissonCscScalar};
constexpr Form kPoissonGl{kPois, Intake::Dense, GlmPenalty::GroupLasso, kPoissonGroup};
constexpr Form kPoissonGlCsc{kPois, Intake::Csc, GlmPenalty::GroupLasso, kPoissonGroup};
constexpr Form kPoissonGmcp{kPois, Intake::Dense, GlmPenalty::GroupMcp, kPoissonGroup};
constexpr Form kPoissonGmcpCsc{kPois, Intake::Csc, GlmPenalty::GroupMcp, kPoissonGroup};
constexpr Form kPoissonSgl{kPois, Intake::Dense, GlmPenalty::SparseGroupLasso, kPoissonGroup};
constexpr Form kPoissonSglCsc{kPois, Intake::Csc, GlmPenalty::SparseGroupLasso, kPoissonGroup};
constexpr Form kPoissonSgMcp{kPois, Intake::Dense, GlmPenalty::SparseGroupMcp,
                             kPoissonSparseGroupNonconvex};
constexpr Form kPoissonSgMcpCsc{kPois, Intake::Csc, GlmPenalty::SparseGroupMcp,
                                kPoissonSparseGroupNonconvex};
constexpr Form kPoissonSgScad{kPois, Intake::Dense, GlmPenalty::SparseGroupScad,
                              kPoissonSparseGroupScad};
constexpr Form kPoissonSgScadCsc{kPois, Intake::Csc, GlmPenalty::SparseGroupScad,
                                 kPoissonSparseGroupScad};

// Cox forms are dense or CSC only, which make_design relies on.
constexpr Response kCox = Response::Cox;
constexpr Form kCoxMcp{kCox, Intake::Dense, GlmPenalty::Mcp, kCoxScalar};
constexpr Form kCoxMcpCsc{kCox, Intake::Csc, GlmPenalty::Mcp, kCoxScalar};
constexpr Form kCoxScad{kCox, Intake::Dense, GlmPenalty::Scad, kCoxScalar};
constexpr Form kCoxScadCsc{kCox, Intake::Csc, GlmPenalty::Scad, kCoxScalar};
constexpr Form kCoxGl{kCox, Intake::Dense, GlmPenalty::GroupLasso, kCoxGroup};
constexpr Form kCoxGlCsc{kCox, Intake::Csc, GlmPenalty::GroupLasso, kCoxGroup};
constexpr Form kCoxGmcp{kCox, Intake::Dense, GlmPenalty::GroupMcp, kCoxGroup};
constexpr Form kCoxGmcpCsc{kCox, Intake::Csc, GlmPenalty::GroupMcp, kCoxGroup};
constexpr Form kCoxSgl{kCox, Intake::Dense, GlmPenalty::SparseGroupLasso, kCoxGroup};
constexpr Form kCoxSglCsc{kCox, Intake::Csc, GlmPenalty::SparseGroupLasso, kCoxGroup};
constexpr Form kCoxSgMcp{kCox, Intake::Dense, GlmPenalty::SparseGroupMcp, kCoxSparseGroupNonconvex};
constexpr Form kCoxSgMcpCsc{kCox, Intake::Csc, GlmPenalty::SparseGroupMcp,
                            kCoxSparseGroupNonconvex};
constexpr Form kCoxSgScad{kCox, Intake::Dense, GlmPenalty::SparseGroupScad, kCoxSparseGroupScad};
constexpr Form kCoxSgScadCsc{kCox, Intake::Csc, GlmPenalty::SparseGroupScad, kCoxSparseGroupScad};

// The module registers the table rows in the table's order; a name here only supplies the body for
// its row.
constexpr EntryBody kBodies[] = {
    {"solve_logistic_mcp_path", body<kLogisticMcp>},
    {"solve_logistic_scad_path", body<kLogisticScad>},
    {"solve_logistic_mcp_path_sparse", body<kLogisticMcpCsc>},
    {"solve_logistic_scad_path_sparse", body<kLogisticScadCsc>},
    {"solve_logistic_mcp_path_mmap", body<kLogisticMcpMmap>},
    {"solve_logistic_mcp_path_mmap_f32", body<kLogisticMcpMmapF32>},
    {"solve_logistic_mcp_path_chunked", body<kLogisticMcpChunked>},
    {"solve_logistic_mcp_path_chunked_f32", body<kLogisticMcpChunkedF32>},
    {"solve_logistic_group_lasso_path", body<kLogisticGl>},
    {"solve_logistic_group_lasso_path_sparse", body<kLogisticGlCsc>},
    {"solve_logistic_group_mcp_path", body<kLogisticGmcp>},
    {"solve_logistic_group_mcp_path_sparse", body<kLogisticGmcpCsc>},
    {"solve_logistic_sparse_group_lasso_path", body<kLogisticSgl>},
    {"solve_logistic_sparse_group_lasso_path_sparse", body<kLogisticSglCsc>},
    {"solve_logistic_sparse_group_mcp_path", body<kLogisticSgMcp>},
    {"solve_logistic_sparse_group_mcp_path_sparse", body<kLogisticSgMcpCsc>},
    {"solve_logistic_sparse_group_scad_path", body<kLogisticSgScad>},
    {"solve_logistic_sparse_group_scad_path_sparse", body<kLogisticSgScadCsc>},
    {"solve_poisson_mcp_path", body<kPoissonMcp>},
    {"solve_poisson_mcp_path_sparse", body<kPoissonMcpCsc>},
    {"solve_poisson_scad_path", body<kPoissonScad>},
    {"solve_poisson_scad_path_sparse", body<kPoissonScadCsc>},
    {"solve_poisson_group_lasso_path", body<kPoissonGl>},
    {"solve_poisson_group_lasso_path_sparse", body<kPoissonGlCsc>},
    {"solve_poisson_group_mcp_path", body<kPoissonGmcp>},
    {"solve_poisson_group_mcp_path_sparse", body<kPoissonGmcpCsc>},
    {"solve_poisson_sparse_group_lasso_path", body<kPoissonSgl>},
    {"solve_poisson_sparse_group_lasso_path_sparse", body<kPoissonSglCsc>},
    {"solve_poisson_sparse_group_mcp_path", body<kPoissonSgMcp>},
    {"solve_poisson_sparse_group_mcp_path_sparse", body<kPoissonSgMcpCsc>},
    {"solve_poisson_sparse_group_scad_path", body<kPoissonSgScad>},
    {"solve_poisson_sparse_group_scad_path_sparse", body<kPoissonSgScadCsc>},
    {"solve_cox_mcp_path", body<kCoxMcp>},
    {"solve_cox_mcp_path_sparse", body<kCoxMcpCsc>},
    {"solve_cox_scad_path", body<kCoxScad>},
    {"solve_cox_scad_path_sparse", body<kCoxScadCsc>},
    {"solve_cox_group_lasso_path", body<kCoxGl>},
    {"solve_cox_group_lasso_path_sparse", body<kCoxGlCsc>},
    {"solve_cox_group_mcp_path", body<kCoxGmcp>},
    {"solve_cox_group_mcp_path_sparse", body<kCoxGmcpCsc>},
    {"solve_cox_sparse_group_lasso_path", body<kCoxSgl>},
    {"solve_cox_sparse_group_lasso_path_sparse", body<kCoxSglCsc>},
    {"solve_cox_sparse_group_mcp_path", body<kCoxSgMcp>},
    {"solve_cox_sparse_group_mcp_path_sparse", body<kCoxSgMcpCsc>},
    {"solve_cox_sparse_group_scad_path", body<kCoxSgScad>},
    {"solve_cox_sparse_group_scad_path_sparse", body<kCoxSgScadCsc>},
    {"solve_huber_mcp_path", body<kHuberMcp>},
    {"solve_huber_scad_path", body<kHuberScad>},
};

}  // namespace

// A span over the static table, valid for the whole run of the module.
std::span<const EntryBody> glm_bodies() { return kBodies; }

}  // namespace dunmo::py
