// Message formatting, the internal check, groups and the BLAS guards.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dunmo/array.hpp"
#include "dunmo/blas.hpp"
#include "dunmo/error.hpp"
#include "dunmo/groups.hpp"

using namespace dunmo;

// Each row expects plain positional decimals with no exponent: the shortest digits that read back,
// padded with zeros (1e20 gives 1 and twenty zeros), NaN as "NaN", infinities as "inf" and "-inf",
// and negative zero keeping its sign.
TEST(Format, NumbersFollowTheMessageConventions) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double v;
        const char* text;
    } cases[] = {{1.0, "1"},
                 {0.5, "0.5"},
                 {-2.25, "-2.25"},
                 {0.1, "0.1"},
                 {1e-7, "0.0000001"},
                 {1e20, "100000000000000000000"},
                 {std::nan(""), "NaN"},
                 {inf, "inf"},
                 {-inf, "-inf"},
                 {0.0, "0"},
                 {-0.0, "-0"},
                 {123.456, "123.456"},
                 {1.5e-7, "0.00000015"},
                 {1e23, "100000000000000000000000"},
                 {-3.25e22, "-32500000000000000000000"}};
    for (const auto& c : cases) EXPECT_EQ(format_number(c.v), c.text) << c.text;
    // the extremes: the fewest digits that read back, padded with zeros
    EXPECT_EQ(format_number(1e300), "1" + std::string(300, '0'));
    // The largest double is about 1.7976931348623157e308: 17 significant digits, then 292 zeros,
    // 309 integer digits in all.
    EXPECT_EQ(format_number(std::numeric_limits<double>::max()),
              "17976931348623157" + std::string(292, '0'));
    // The smallest subnormal puts its single digit 5 in the 324th decimal place, after 323 zeros.
    EXPECT_EQ(format_number(5e-324), "0." + std::string(323, '0') + "5");
    // The smallest normal double, about 2.2250738585072014e-308, starts its digits in the 308th
    // decimal place.
    EXPECT_EQ(format_number(std::numeric_limits<double>::min()),
              "0." + std::string(307, '0') + "22250738585072014");
    // every text reads back to its value
    for (double v : {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 1.602176634e-19, 2.0 / 3.0 * 1e-300})
        EXPECT_EQ(std::stod(format_number(v)), v);
    // Each {} takes the next argument in order; numbers use the same formatting as format_number,
    // and integers of either signedness print plainly.
    EXPECT_EQ(format("alpha must be in [0, 1]; got {}", 1.5), "alpha must be in [0, 1]; got 1.5");
    EXPECT_EQ(format("{} of {}", std::size_t{3}, -4), "3 of -4");
}

namespace {
// Lowercase hex with no leading zero, for 0 through 255 only: 27 gives digits[1] and digits[11],
// "1b", and 7 gives "7".
std::string format_hex(int v) {
    const char* digits = "0123456789abcdef";
    return v < 16 ? std::string(1, digits[v]) : std::string{digits[v / 16], digits[v % 16]};
}
}  // namespace

// Every escape of the debug form, one row each: the quotes, the backslash, the four named
// controls, every other C0 control, DEL, the C1 controls, bytes that are not UTF-8, and
// characters that stay as they are.
TEST(Format, DebugQuotedEscapesEveryControlCharacter) {
    using namespace std::string_literals;
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", R"("")"},
        {"breslow", R"("breslow")"},
        {"Efron ", R"("Efron ")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\0"s, R"("\0")"},
        {"x\0y"s, R"("x\0y")"},
        {"\t\n\r", R"("\t\n\r")"},
        {"\x01", R"("\u{1}")"},
        {"\x07\x08\x0b\x0c", R"("\u{7}\u{8}\u{b}\u{c}")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x1f", R"("\u{1f}")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},  // C1 controls
        {"\xc2\xa0", "\"\xc2\xa0\""},               // U+00A0 is no control
        {"\xe2\x89\xa5\xf0\x9f\x98\x80", "\"\xe2\x89\xa5\xf0\x9f\x98\x80\""},  // U+2265, U+1F600
        {"\xff", R"("\xff")"},                                                 // not UTF-8
        {"\xc3", R"("\xc3")"},                                                 // truncated sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},                                         // overlong form
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                 // a surrogate
        {"\x80", R"("\x80")"},                                                 // stray continuation
    };
    // The expected text is streamed so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
    // every C0 control but the named four is \u{hex}
    for (int b = 1; b < 0x20; ++b) {
        // Starting at 1 leaves out the NUL byte, whose escape \0 has its own row; tab, newline and
        // carriage return keep their named escapes.
        if (b == '\t' || b == '\n' || b == '\r') continue;
        const std::string want = "\"\\u{" + format_hex(b) + "}\"";
        EXPECT_EQ(debug_quoted(std::string(1, static_cast<char>(b))), want) << b;
    }
}

// On unequal operands the check throws InternalError, and the message gets both values appended;
// FAIL runs only if nothing was thrown.
TEST(Check, ThrowsInternalErrorWithBothValues) {
    try {
        DUNMO_CHECK_EQ(std::size_t{3}, std::size_t{4}, "lengths must match");
        FAIL();
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "lengths must match (left: 3, right: 4)");
    }
    // The plain check throws on a false condition, even when its message has placeholders.
    EXPECT_THROW(DUNMO_CHECK(false, "x {}", 1), InternalError);
}

// what() prefixes the error category, debug() gives the variant with its message quoted, and
// text() gives the bare message.
TEST(Groups, FromCsrChecksAndDisplaysErrors) {
    try {
        Groups::from_csr({}, {});
        FAIL();
    } catch (const DunmoError& e) {
        EXPECT_STREQ(e.what(), "invalid parameter: ptr must contain at least one element");
        EXPECT_EQ(e.debug(), "InvalidParameter(\"ptr must contain at least one element\")");
    }
    try {
        // The last ptr entry must equal the idx length: here 3 against 2.
        Groups::from_csr({0, 2, 3}, {0, 1});
        FAIL();
    } catch (const DunmoError& e) {
        EXPECT_EQ(e.text(), "ptr.last() = 3 does not match idx.len() = 2");
    }
    // ptr {0, 0, 2} makes group 0 span [0, 0), which is empty, and group 1 span [0, 2), whose
    // members keep idx order (4 then 1) unsorted.
    const Groups g = Groups::from_csr({0, 0, 2}, {4, 1});
    ASSERT_EQ(g.n_groups(), 2u);
    EXPECT_TRUE(g.members(0).empty());
    EXPECT_EQ(g.members(1)[0], 4u);
    EXPECT_EQ(g.members(1)[1], 1u);
    // A group index past the last throws InternalError, and a ptr of just {0} describes zero
    // groups.
    EXPECT_THROW(g.members(2), InternalError);
    EXPECT_EQ(Groups::from_csr({0}, {}).n_groups(), 0u);
}

TEST(Groups, ContiguousBlocks) {
    // Blocks step by the block size and the last block is cut short: 7 features in blocks of 3
    // give ptr 0, 3, 6, 7.
    EXPECT_EQ(Groups::contiguous_blocks(7, 3).ptr(), (std::vector<std::size_t>{0, 3, 6, 7}));
    EXPECT_EQ(Groups::contiguous_blocks(6, 3).ptr(), (std::vector<std::size_t>{0, 3, 6}));
    EXPECT_EQ(Groups::contiguous_blocks(2, 5).ptr(), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(Groups::contiguous_blocks(0, 5).n_groups(), 0u);
    EXPECT_EQ(DunmoError::not_converged(7).what(),
              std::string("solver did not converge after 7 iterations"));
}

TEST(Blas, DotHandlesNegativeAndZeroStrides) {
    const double x[] = {1, 2, 3};
    const double y[] = {4, 5, 6};
    EXPECT_DOUBLE_EQ(blas::ddot(3, x, 1, y, 1), 32.0);
    // A negative stride starting at x + 2 walks x backwards: 3*4 + 2*5 + 1*6 = 28.
    EXPECT_DOUBLE_EQ(blas::ddot(3, x + 2, -1, y, 1), 3 * 4 + 2 * 5 + 1 * 6);
    // Stride 0 repeats x[0]: 1 * (4 + 5 + 6) = 15.
    EXPECT_DOUBLE_EQ(blas::ddot(3, x, 0, y, 1), 15.0);
    // With n = 0 the result is 0, so the null pointers are never read.
    EXPECT_DOUBLE_EQ(blas::ddot(0, nullptr, 1, nullptr, 1), 0.0);
}

TEST(Array, CheckedArithmeticRefusesOverflow) {
    // Both checked helpers throw ValueError when the size_t result would wrap, and return the
    // exact value otherwise.
    EXPECT_THROW(checked_mul(std::numeric_limits<std::size_t>::max(), 2, "n"), ValueError);
    EXPECT_EQ(checked_mul(3, 4, "n"), 12u);
    EXPECT_THROW(checked_add(std::numeric_limits<std::size_t>::max(), 1, "n"), ValueError);
    Matrix m(2, 3, Layout::RowMajor);
    m(1, 2) = 5.0;
    EXPECT_EQ(m.row(1)[2], 5.0);
    // at() checks bounds: row 2 of a 2-row matrix throws InternalError.
    EXPECT_THROW(m.at(2, 0), InternalError);
}

TEST(Array, ViewCopyMatchesEntriesForEveryStridePattern) {
    // 70 x 45 spans several copy tiles with ragged edges; the buffer holds a 140 x 90 array
    constexpr std::size_t R = 140, C = 90, m = 70, k = 45;
    std::vector<double> buf(R * C);
    // Every entry is distinct, so reading from the wrong position gives a wrong value.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<double>(i) * 0.5 - 7.0;
    const auto R_ = static_cast<std::ptrdiff_t>(R), C_ = static_cast<std::ptrdiff_t>(C);
    // Each view reads (i, j) at ptr + i * row stride + j * column stride. The strided view's
    // farthest entry is at 1 + 180*69 + 2*44 = 12509, inside the 12600 entries of the buffer.
    const MatrixView views[] = {
        {buf.data(), m, k, 1, R_},                     // column-major
        {buf.data(), m, k, C_, 1},                     // row-major
        {buf.data() + 1, m, k, 2 * C_, 2},             // every other row and column
        {buf.data() + buf.size() - 1, m, k, -1, -R_},  // column-major read backwards
        {buf.data() + buf.size() - 1, m, k, -C_, -1},  // row-major read backwards
        {buf.data(), m, k, 0, 1},                      // one row repeated
    };
    // Each view is copied into both layouts and checked entry by entry against the view's own
    // indexing.
    for (const MatrixView& v : views)
        for (Layout layout : {Layout::ColMajor, Layout::RowMajor}) {
            const Matrix out = v.copy(layout);
            ASSERT_EQ(out.rows(), m);
            ASSERT_EQ(out.cols(), k);
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < k; ++j) ASSERT_EQ(out(i, j), v(i, j)) << i << "," << j;
        }
    // A view with no rows copies to an empty matrix, even with a zero column stride.
    EXPECT_EQ(MatrixView({buf.data(), 0, 3, 1, 0}).copy().size(), 0u);
}
