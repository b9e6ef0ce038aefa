// The Cox tie rule and outcome checks: exact texts, the order in which faults are reported,
// and the values at the edges (signed zeros, subnormals, non-finite numbers).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dunmo/error.hpp"
#include "lib/cox_intake.hpp"

namespace dunmo::py {
namespace {

using datafit::CoxTies;

// Runs parse_cox_ties and turns the outcome into a string: the ValueError's text when it throws,
// "no error" when it returns. The parsed value is dropped, and any other exception type escapes
// and fails the test.
std::string ties_error(std::string_view text) {
    try {
        parse_cox_ties(text);
    } catch (const ValueError& e) {
        return e.text();
    }
    return "no error";
}

// Only the two lowercase texts parse. Case changes, surrounding whitespace, a prefix, the empty
// string and a trailing NUL are all refused. Each refusal quotes the input in double quotes, with
// quotes, backslashes, newline, NUL and control bytes written as escapes.
TEST(ParseCoxTies, ExactTextsOnlyAndTheCallersTextQuoted) {
    EXPECT_EQ(parse_cox_ties("breslow"), CoxTies::Breslow);
    EXPECT_EQ(parse_cox_ties("efron"), CoxTies::Efron);
    // Every refusal shares this fixed head; only the quoted input appended to it differs from case
    // to case.
    const std::string head = "ties must be 'breslow' or 'efron'; got ";
    const struct {
        std::string in;
        std::string quoted;
    } cases[] = {
        {"Breslow", R"("Breslow")"},
        {"EFRON", R"("EFRON")"},
        {" efron", R"(" efron")"},
        {"efron\n", R"("efron\n")"},
        {"", R"("")"},
        {"bres", R"("bres")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {std::string("efron\0", 6), R"("efron\0")"},
        {"\x1b", R"("\u{1b}")"},
    };
    // Streaming c.quoted into the assertion names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(ties_error(c.in), head + c.quoted) << c.quoted;
}

// Same pattern as ties_error, but a passing call reads "ok" so it can sit beside the expected
// texts in the table.
std::string outcome_error(const std::vector<double>& time, const std::vector<double>& event) {
    try {
        validate_cox_outcomes(time, event);
    } catch (const ValueError& e) {
        return e.text();
    }
    return "ok";
}

// Samples are checked in order. Within one sample the time check comes before the event check. The
// at-least-one-event check runs only after every sample has passed, so an empty input reaches it.
// Only the first time.size() events are read, so extra trailing entries such as 7.0 are ignored.
TEST(ValidateCoxOutcomes, FirstFaultInSampleOrderTimeBeforeEvent) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The smallest positive subnormal. Its negation must fail while -0.0 passes, so any strictly
    // negative time is refused, however close to zero.
    const double sub = std::numeric_limits<double>::denorm_min();
    // The texts contain non-ASCII characters and are compared byte for byte with the thrown text.
    const std::string bad_time = "Cox PH requires time ≥ 0 (finite)";
    const std::string bad_event = "Cox PH requires event ∈ {0, 1}";
    const std::string no_event = "Cox PH requires at least one event (event = 1)";
    const struct {
        std::vector<double> time, event;
        std::string want;
    } cases[] = {
        {{0.0}, {1.0}, "ok"},
        {{-0.0, sub, 2.5}, {-0.0, 0.0, 1.0}, "ok"},  // both zeros and subnormal times pass
        {{-sub, 1.0}, {1.0, 1.0}, bad_time},
        {{-1.0}, {1.0}, bad_time},
        {{nan}, {1.0}, bad_time},
        {{inf}, {1.0}, bad_time},
        {{-inf}, {1.0}, bad_time},
        {{1.0}, {0.5}, bad_event},
        {{1.0}, {2.0}, bad_event},
        {{1.0}, {-1.0}, bad_event},
        {{1.0}, {nan}, bad_event},
        {{-1.0}, {0.5}, bad_time},             // both faults in one sample: time first
        {{1.0, -1.0}, {0.5, 1.0}, bad_event},  // an earlier sample's event before a later time
        {{1.0, 2.0}, {0.0, 0.0}, no_event},
        {{}, {}, no_event},
        {{1.0, 2.0}, {1.0, 0.0, 7.0}, "ok"},  // values past the time length are not read
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_error(c.time, c.event), c.want);
}

TEST(ValidateCoxOutcomes, StridedViewsAndShortEventIsInternal) {
    const std::vector<double> time = {1.0, 99.0, 2.0, 99.0};
    const std::vector<double> event = {0.0, 9.0, 1.0, 9.0};
    EXPECT_NO_THROW(validate_cox_outcomes(VecView(time.data(), 2, 2), VecView(event.data(), 2, 2)));
    // An event view shorter than time is reported as InternalError, not as the ValueError the
    // outcome checks throw.
    EXPECT_THROW(validate_cox_outcomes(time, VecView(event.data(), 1)), InternalError);
}

}  // namespace
}  // namespace dunmo::py
