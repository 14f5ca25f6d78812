// The text forms shared by every message of the runtime, as one table.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/format.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// One row of the table: a label, the text a format function produced, and the text it must equal.
// Every got string is computed while the vector is built, so all calls run before any comparison.
// A throw from any format function therefore ends the whole test, not just one row.
struct Case {
    // Label streamed after a failing comparison to identify the row. It points at a string
    // literal, which has static storage, so the pointer stays valid for the whole loop.
    const char* what;
    // Output of the function under test, already evaluated when the table was constructed.
    std::string got;
    // Expected text. Long runs of zeros are built with zeros() rather than written out, so their
    // counts can be checked by reading the number.
    std::string want;
};

// Returns n copies of '0'. For example, "1" + zeros(20) is the 21-character plain form of 1e20.
// "0." + zeros(323) + "5" puts the 5 at the 324th decimal place, which is 5e-324.
// "17976931348623157" + zeros(292) has 309 digits, which is the integer part of the largest
// double.
std::string zeros(size_t n) { return std::string(n, '0'); }

// All forms live in one test so that every mismatching row is reported in a single run, since
// EXPECT_EQ does not stop at the first failure. The rows pin behaviour the function names do not
// show. For instance, format_duration(nanoseconds::min()) must print the int64 minimum of
// nanoseconds as -9223372036.854775808s without overflowing on negation. ms_or_duration switches
// to whole seconds from 100 s on, and to microseconds below a tenth of a millisecond.
TEST(Format, Table) {
    // Quiet NaN used by the NaN rows. The comparison is between strings, so NaN's inequality with
    // itself never affects the result.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Positive infinity; the -inf rows negate it.
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Rows are grouped by function, and neighbouring rows separate close rules. fixed_float rounds
    // the exact binary value half to even: 0.125 is an exact tie and gives 0.12, while 2.675 is
    // stored slightly below the tie and gives 2.67. fixed_decimal instead rounds the shortest
    // decimal reading half away from zero, so the same 2.675 gives 2.68, and 99.95 carries twice
    // to 100.0. debug_float and short_float both switch to an exponent below 1e-4 and from 1e16
    // on, but short_float pads the exponent to two digits with a sign (1e-09, 1e+16), while
    // debug_float does not (1e-5, 1e16).
    const std::vector<Case> cases = {
        // Duration form: largest unit with a non-zero integer part.
        {"duration 1.5s", format_duration(1500ms), "1.5s"},
        {"duration 1s", format_duration(1s), "1s"},
        {"duration 250ms", format_duration(250ms), "250ms"},
        {"duration 1.000001ms", format_duration(1'000'001ns), "1.000001ms"},
        {"duration 10us", format_duration(10us), "10\u00b5s"},
        {"duration 1.5us", format_duration(1500ns), "1.5\u00b5s"},
        {"duration 999ns", format_duration(999ns), "999ns"},
        {"duration 0ns", format_duration(0ns), "0ns"},
        {"duration all nine digits", format_duration(61'000'000'001ns), "61.000000001s"},
        {"duration negative", format_duration(-250ms), "-250ms"},
        {"duration most negative", format_duration(std::chrono::nanoseconds::min()), "-9223372036.854775808s"},

        // Display form: shortest round trip, plain notation, no fraction on whole values.
        {"display 1.5", display_float(1.5), "1.5"},
        {"display 0.1", display_float(0.1), "0.1"},
        {"display 123.456", display_float(123.456), "123.456"},
        {"display whole", display_float(3.0), "3"},
        {"display zero", display_float(0.0), "0"},
        {"display negative zero", display_float(-0.0), "-0"},
        {"display 1e20", display_float(1e20), "1" + zeros(20)},
        {"display 1e23 keeps its shortest digits", display_float(1e23), "1" + zeros(23)},
        {"display 1e-7", display_float(1e-7), "0.0000001"},
        {"display -2.5e-3", display_float(-2.5e-3), "-0.0025"},
        {"display smallest subnormal", display_float(5e-324), "0." + zeros(323) + "5"},
        {"display largest", display_float(std::numeric_limits<double>::max()), "17976931348623157" + zeros(292)},
        {"display NaN", display_float(nan), "NaN"},
        {"display inf", display_float(inf), "inf"},
        {"display -inf", display_float(-inf), "-inf"},
        {"display f32 0.1", display_float(0.1f), "0.1"},
        {"display f32 whole", display_float(16777216.0f), "16777216"},
        {"display f32 1e10", display_float(1e10f), "10000000000"},

        // Debug form: always a fraction, exponent below 1e-4 and from 1e16 on.
        {"debug whole", debug_float(3.0), "3.0"},
        {"debug zero", debug_float(0.0), "0.0"},
        {"debug negative zero", debug_float(-0.0), "-0.0"},
        {"debug 0.1", debug_float(0.1), "0.1"},
        {"debug 1e-4 stays plain", debug_float(1e-4), "0.0001"},
        {"debug 1e-5", debug_float(1e-5), "1e-5"},
        {"debug 1.5e-7", debug_float(1.5e-7), "1.5e-7"},
        {"debug below 1e16 stays plain", debug_float(9999999999999998.0), "9999999999999998.0"},
        {"debug 1e16", debug_float(1e16), "1e16"},
        {"debug -1e16", debug_float(-1e16), "-1e16"},
        {"debug 1.2345e20", debug_float(1.2345e20), "1.2345e20"},
        {"debug NaN", debug_float(nan), "NaN"},
        {"debug inf", debug_float(inf), "inf"},
        {"debug -inf", debug_float(-inf), "-inf"},
        {"debug f32 0.1", debug_float(0.1f), "0.1"},
        {"debug f32 1e16", debug_float(1e16f), "1e16"},
        {"debug f32 1e-5", debug_float(1e-5f), "1e-5"},

        // {:.N}: the exact binary value, rounded half to even.
        {"fixed tie down to even", fixed_float(0.125, 2), "0.12"},
        {"fixed tie up to even", fixed_float(0.375, 2), "0.38"},
        {"fixed 0.5 to 0", fixed_float(0.5, 0), "0"},
        {"fixed 1.5 to 2", fixed_float(1.5, 0), "2"},
        {"fixed 2.5 to 2", fixed_float(2.5, 0), "2"},
        {"fixed negative tie", fixed_float(-0.125, 2), "-0.12"},
        {"fixed 0.35 lies below the tie", fixed_float(0.35, 1), "0.3"},
        {"fixed 2.675 lies below the tie", fixed_float(2.675, 2), "2.67"},
        {"fixed pads zeros", fixed_float(1.0, 3), "1.000"},
        {"fixed one decimal", fixed_float(12.34, 1), "12.3"},
        {"fixed keeps the sign of a small negative", fixed_float(-0.01, 1), "-0.0"},
        {"fixed exact integer digits", fixed_float(1e23, 0), "99999999999999991611392"},
        {"fixed NaN", fixed_float(nan, 2), "NaN"},
        {"fixed inf", fixed_float(inf, 2), "inf"},
        {"fixed -inf", fixed_float(-inf, 1), "-inf"},

        // Short form: shortest round trip, an exponent below 1e-4 and from 1e16 on.
        {"short whole", short_float(100.0), "100"},
        {"short zero", short_float(0.0), "0"},
        {"short 1.5", short_float(1.5), "1.5"},
        {"short negative", short_float(-1.5), "-1.5"},
        {"short 1e-4 stays plain", short_float(1e-4), "0.0001"},
        {"short 1e-10", short_float(1e-10), "1e-10"},
        {"short 1e-9", short_float(1e-9), "1e-09"},
        {"short smallest subnormal", short_float(5e-324), "5e-324"},
        {"short 1.5e-6", short_float(1.5e-6), "1.5e-06"},
        {"short below 1e16 stays plain", short_float(9999999999999998.0), "9999999999999998"},
        {"short 1e16", short_float(1e16), "1e+16"},
        {"short largest", short_float(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {"short NaN", short_float(nan), "NaN"},
        {"short -inf", short_float(-inf), "-inf"},

        // Rounded: the decimal a computed value stands for.
        {"rounded 5.0001 / 1e3", rounded_float(5.0001 / 1e3, 15), "0.0050001"},
        {"rounded 5.0001 / 1e6", rounded_float(5.0001 / 1e6, 15), "5.0001e-06"},
        {"rounded to six digits", rounded_float(949999999.999999872, 6), "950000000"},
        {"rounded keeps a short value", rounded_float(0.1, 15), "0.1"},
        {"rounded inf", rounded_float(inf, 6), "inf"},

        // Fixed as the value reads: its shortest decimal rounded half away from zero.
        {"decimal 0.95 reads as a tie", fixed_decimal(0.95, 1), "1.0"},
        {"decimal 0.94", fixed_decimal(0.94, 1), "0.9"},
        {"decimal 0.125", fixed_decimal(0.125, 2), "0.13"},
        {"decimal 2.675", fixed_decimal(2.675, 2), "2.68"},
        {"decimal 1.005", fixed_decimal(1.005, 2), "1.01"},
        {"decimal negative tie", fixed_decimal(-2.5, 0), "-3"},
        {"decimal 9.96 carries", fixed_decimal(9.96, 1), "10.0"},
        {"decimal 99.95 carries twice", fixed_decimal(99.95, 1), "100.0"},
        {"decimal 0.05 up to the place shown", fixed_decimal(0.05, 1), "0.1"},
        {"decimal 0.049", fixed_decimal(0.049, 1), "0.0"},
        {"decimal far below the place shown", fixed_decimal(0.004, 1), "0.0"},
        {"decimal 0.5 to 1", fixed_decimal(0.5, 0), "1"},
        {"decimal pads zeros", fixed_decimal(1.0, 3), "1.000"},
        {"decimal 0.001 to 3", fixed_decimal(0.001, 3), "0.001"},
        {"decimal large", fixed_decimal(1e20, 1), "100000000000000000000.0"},
        {"decimal zero", fixed_decimal(0.0, 1), "0.0"},
        {"decimal keeps the sign of a small negative", fixed_decimal(-0.01, 1), "-0.0"},
        {"decimal negative precision", fixed_decimal(2.5, -1), "3"},
        {"decimal NaN", fixed_decimal(nan, 1), "NaN"},
        {"decimal -inf", fixed_decimal(-inf, 1), "-inf"},

        // Fixed where it shows the value, short elsewhere.
        {"fixed or short 100", fixed_or_short(100.0, 1), "100.0"},
        {"fixed or short 12.34", fixed_or_short(12.34, 1), "12.3"},
        {"fixed or short 0.25 tie away from zero", fixed_or_short(0.25, 1), "0.3"},
        {"fixed or short 0.95 as it reads", fixed_or_short(0.95, 1), "1.0"},
        {"fixed or short 0.1", fixed_or_short(0.1, 1), "0.1"},
        {"fixed or short zero", fixed_or_short(0.0, 1), "0.0"},
        {"fixed or short 0.05", fixed_or_short(0.05, 1), "0.05"},
        {"fixed or short 1e-9", fixed_or_short(1e-9, 1), "1e-09"},
        {"fixed or short 1e9", fixed_or_short(1e9, 1), "1000000000"},
        {"fixed or short inf", fixed_or_short(inf, 1), "inf"},

        // Milliseconds where they read well, another unit elsewhere.
        {"ms one decimal", ms_or_duration(16ms, 1), "16.0ms"},
        {"ms 0.3", ms_or_duration(300us, 1), "0.3ms"},
        {"ms 0.95 as it reads", ms_or_duration(950us, 1), "1.0ms"},
        {"ms 0.25 tie away from zero", ms_or_duration(250us, 1), "0.3ms"},
        {"ms 1.049999", ms_or_duration(1'049'999ns, 1), "1.0ms"},
        {"ms shortest", ms_or_duration(5s, -1), "5000ms"},
        {"ms shortest fraction", ms_or_duration(33'333'333ns, -1), "33.333333ms"},
        {"ms zero", ms_or_duration(0ns, 1), "0.0ms"},
        {"ms below a tenth", ms_or_duration(5us, 1), "5µs"},
        {"ms below a microsecond", ms_or_duration(999ns, -1), "999ns"},
        {"ms up to 100 s", ms_or_duration(99'999'900us, 1), "99999.9ms"},
        {"ms 100 s in seconds", ms_or_duration(100s, 1), "100s"},
        {"ms years in seconds", ms_or_duration(std::chrono::nanoseconds(949'999'999'999'999'872), 1), "950000000s"},
        {"ms seconds to six digits", ms_or_duration(std::chrono::nanoseconds(123'456'789'000), -1), "123.457s"},

        // Debug form of a text.
        {"string plain", debug_string("cmd_vel"), "\"cmd_vel\""},
        {"string escapes", debug_string("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\""},
        {"string nul", debug_string(std::string_view("a\0b", 3)), "\"a\\0b\""},
        {"string control", debug_string("\x01\x7f"), "\"\\u{1}\\u{7f}\""},
        {"string C1 control", debug_string("\xc2\x85"), "\"\\u{85}\""},
        {"string quote kept", debug_string("it's"), "\"it's\""},
        {"string unicode kept", debug_string("caf\u00e9 \u2014 \U0001F600"), "\"caf\u00e9 \u2014 \U0001F600\""},
        {"string stray byte", debug_string("a\xff"), "\"a\\xff\""},
        {"string truncated sequence", debug_string("\xe2\x80"), "\"\\xe2\\x80\""},
    };
    // Each mismatch is reported with its label, and the loop continues through the remaining rows.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace tavik
