// The multi-output paths' penalties.
#include "lib/group_forms.hpp"

#include "dunmo/error.hpp"
#include "dunmo/penalty/group.hpp"
#include "lib/penalties.hpp"

namespace dunmo::py {

// MCP and SCAD are the two forms fitted by re-weighting, so only they may call params(); Lasso and
// ElasticNet must go through builder(), and each method checks this split.
bool is_reweighted(GroupForm form) { return form == GroupForm::Mcp || form == GroupForm::Scad; }

// Reads only the argument that the form names, so an ElasticNet call never looks up "gamma". The
// switch covers all four enumerators, so the check after it is reached only for a value outside
// them.
double group_form_shape(const Args& args, GroupForm form) {
    switch (form) {
        case GroupForm::Lasso: return 1.0;
        case GroupForm::ElasticNet: {
            const double alpha = args.real("alpha");
            check_alpha(alpha);
            return alpha;
        }
        case GroupForm::Mcp: return args.real("gamma");
        case GroupForm::Scad: {
            const double a = args.real("a");
            check_scad_a(a);
            return a;
        }
    }
    DUNMO_CHECK(false, "unknown group form");
    return 0.0;
}

penalty::GroupPenaltyBuilder GroupFormPenalty::builder() const {
    DUNMO_CHECK(!is_reweighted(form), "re-weighted forms have no convex builder");
    // The lasso ignores shape and ridge_weights. For the elastic net, shape is the alpha checked
    // by group_form_shape, and an empty ridge_weights is passed through as is.
    if (form == GroupForm::Lasso) return penalty::make_group_lasso(weights);
    return penalty::make_group_elastic_net(weights, shape, ridge_weights);
}

solver::ReweightParams GroupFormPenalty::params() const {
    DUNMO_CHECK(is_reweighted(form), "convex forms are not re-weighted");
    // Only the per-group weights and the shape vary here; coord_weights stays empty and alpha is
    // fixed at 0.5 for both kinds.
    return {.kind = form == GroupForm::Mcp ? solver::ReweightParams::Kind::GroupMcp
                                           : solver::ReweightParams::Kind::GroupScad,
            .group_weights = weights,
            .coord_weights = {},
            .shape = shape,
            .alpha = 0.5};
}

}  // namespace dunmo::py
